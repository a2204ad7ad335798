# Tests that spend most of their time waiting: on a limit or deadline that is part of what they
# check, on a silent peer, or on a daemon's own timers. Measured one after the other on one core,
# each took over 1.5 s, less than a third of it on a CPU (its own process and the daemons it
# started together).
#
# CTest gives every test two of the run's slots and each of these one, and ./dev runs CTest with
# twice as many slots as jobs: no more tests that compute run at once than before, and a test
# that waits leaves room for another one that waits. A test missing here only loses that overlap;
# one listed here that computes makes the run busier than ZORVIK_JOBS says, so a test that starts
# computing more belongs off the list.
set(ZORVIK_WAITING_TESTS
  # discovery_test
  MdnsNetns.AvahiAdvertiserPublishesThroughTheDaemonAndWithdraws
  MdnsNetns.AvahiBrowseResolvesTheServiceAndSeesItGo
  MdnsNetns.DroppedMdnsTrafficEndsTheConfirmerInItsError
  MdnsNetns.FollowsAnAddedAddressAndWarnsWhenTheLinkGoesDown
  MdnsNetns.InterfaceWithOnlyAUniqueLocalAddressAnswersOverIpv6
  MdnsNetns.NoAnswerOffTheLinkOrOnALinkNotChosen
  # dtls_test
  DtlsHandshake.RefusedHandshakesAreLoggedWithTheirReason
  DtlsHandshake.SilentClientIsGivenUpAfterFiveSeconds
  # ibus_test
  IBusDaemonTest.StoppedDaemonTimesOutInsteadOfHanging
  # ostrand_conn_test
  ConnTest.MatchRulesAsTheMonitorSeesThem
  # screen_test
  PipeWireSetUpTest.ASourceThatGoesAwayEndsTheShare
  PipeWireSetUpTest.TheSourcePausingEndsTheShareOnceAtTheLimit
  PortalTest.APickerOutlastingTheDeadlineFailsAndClosesTheSession
  PortalTest.OnlyThePortalsResponseOnThePredictedPathCounts
  # screen_watch_e2e_test
  StreamE2e.UnderLossRefinementMakesTilesExactWhereTheirLosslessFormFits
  # server_test
  ServerTest.DefaultIdleLimitInRealTime
  # teglo_app_x11_test
  X11WindowTest.ALateAnswerToAPasteGivenUpOnIsNotTakenForTheNextPaste
  X11WindowTest.EveryPasteIsAnsweredSoTheSameHandlerPastesAgain
  # textroute_test
  WaylandGlobalTest.SilentCompositorCountsAsUnreachable
  # uinput_access_test
  AccessFixTest.SetupUaccessSucceedsWhenAccessNeverComes
  # window_test
  GnomeTest.AShellThatNeverAnswersHoldsNeitherAReadingNorClosePastTheLimit
  KdeFocusTest.TheReportWaitAndThePollingRunOnTheGivenClock
  KdeTest.AForgedFocusReportIsRefused
  KdeTest.WatchSetsScriptingUpReportsActivationsAndTearsDown
)
