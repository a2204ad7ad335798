#include "src/input/textroute/textroute.h"

#include <fmt/format.h>

#include <utility>

#include "ostrand/conn.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/elevate/process.h"
#include "src/logging/log.h"

namespace zorvik::input::textroute {
namespace {

// Never allowed, never answered; asking does nothing.
class DeniedGate final : public Gate {
 public:
  Answer Allowed() override { return {}; }
  void Ask(Change) override {}
};

HelperRun RunHelperProcess(const std::vector<std::string>& argv, Duration limit) {
  elevate::ProcessOptions opts;
  opts.argv = argv;
  opts.output = elevate::OutputMode::kCombined;
  opts.time_limit = limit;
  Result<elevate::ProcessResult> run = elevate::RunProcess(opts);
  if (!run) return {.output = "", .status = Fail(std::move(run).error())};
  if (run->timed_out) {
    return {.output = run->output,
            .status = Fail(Wrap(fmt::format("killed after {}", FormatDuration(limit)), Error(kTimeout)))};
  }
  return {.output = run->output, .status = run->Check()};
}

std::string JoinNames(const std::vector<std::string>& names) {
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

}  // namespace

std::string String(Change change) {
  return change == Change::kRegisterInputMethod ? "register an input method" : "nothing";
}

Change Capabilities::ConsentWouldUnlock() const {
  return ibus ? Change::kRegisterInputMethod : Change::kNothing;
}

std::string Capabilities::Shortfall() const {
  if (fcitx) return "an input method (fcitx5) is running, and committing through it is not implemented yet";
  if (eis && !libei_text) return "the compositor speaks EIS but the installed libei is older than 1.6";
  return "no input method is running, and this desktop offers no other way to reach characters outside the "
         "keyboard layout";
}

std::string CountText(std::string_view text) {
  size_t n = utf8::RuneCount(text);
  return fmt::format("{} character{}", n, n == 1 ? "" : "s");
}

std::string UnsupportedError::Message() const {
  return fmt::format("no way to type {}, which is outside the keyboard layout: {}", CountText(text),
                     caps.Shortfall());
}

std::string ConsentError::Message() const {
  return fmt::format(
      "cannot type {}, which is outside the keyboard layout: typing it needs permission to {}, and {}",
      CountText(text), String(change), asked ? "that was declined" : "Zorvik has just asked");
}

// ---- routes ----

class Routes::Route {
 public:
  virtual ~Route() = default;
  virtual const std::string& Name() const = 0;
  virtual Result<void> Type(std::string_view text) = 0;
};

// A typing tool run once per text.
class Routes::HelperRoute final : public Route {
 public:
  using ArgsFn = std::vector<std::string> (*)(std::string_view text);
  HelperRoute(Routes& owner, std::string bin, std::string path, ArgsFn args)
      : owner_(owner), bin_(std::move(bin)), path_(std::move(path)), args_(args) {}
  const std::string& Name() const override { return bin_; }

  Result<void> Type(std::string_view text) override {
    // A program's arguments end at the first NUL, so the tool would type only the part before it
    // and report success.
    if (text.find('\0') != std::string_view::npos) {
      return Fail(fmt::format("the text holds the character U+0000, which cannot be handed to {}", bin_));
    }
    std::vector<std::string> argv = args_(text);
    argv.insert(argv.begin(), path_);
    HelperRun run = owner_.options_.run_helper(argv, owner_.options_.helper_time_limit);
    if (run.status) return {};
    Error cause = std::move(run.status).error();
    std::string msg = fmt::format("{}: {}", cause.Text(), run.output);
    return Fail(WrapAs(std::move(msg), std::move(cause)));
  }

 private:
  Routes& owner_;
  std::string bin_;
  std::string path_;
  ArgsFn args_;
};

// The program's own input-method engine, opened on first use and kept while commits succeed.
class Routes::IBusRoute final : public Route {
 public:
  explicit IBusRoute(Routes& owner) : owner_(owner) {}
  const std::string& Name() const override {
    static const std::string kName = "ibus";
    return kName;
  }

  Result<void> Type(std::string_view text) override {
    std::shared_ptr<IBusEngine> engine;
    {
      std::lock_guard lock(owner_.ibus_mu_);
      if (!owner_.engine_) {
        Result<std::shared_ptr<IBusEngine>> opened = owner_.options_.open_ibus();
        if (!opened) return Fail(std::move(opened).error());
        owner_.engine_ = std::move(*opened);
      }
      engine = owner_.engine_;
    }
    Result<void> committed = engine->Commit(text);
    if (committed) return {};
    // A failed engine is not trusted with the next text. When Close took it meanwhile, it is
    // already being closed there.
    {
      std::lock_guard lock(owner_.ibus_mu_);
      if (owner_.engine_ == engine) {
        owner_.engine_.reset();
        if (Result<void> closed = engine->Close(); !closed) {
          log::Debug("textroute: cannot close the ibus connection", {{"error", closed.error()}});
        }
      }
    }
    return committed;
  }

 private:
  Routes& owner_;
};

// ---- Routes ----

Routes::Routes(Options options) : options_(std::move(options)), gate_(std::make_shared<DeniedGate>()) {
  if (!options_.look_path) options_.look_path = [](std::string_view name) { return elevate::LookPath(name); };
  if (!options_.run_helper) options_.run_helper = RunHelperProcess;
  if (!options_.open_ibus) options_.open_ibus = DefaultIBusOpener();
  if (!options_.libei_globs) options_.libei_globs = DefaultLibeiGlobs();
  if (!options_.has_wayland_global) options_.has_wayland_global = probe::HasWaylandGlobal;
  if (!options_.connect_session_bus)
    options_.connect_session_bus = [] { return ostrand::ConnectSessionBus(); };
}

Routes::~Routes() {
  // An engine left open would stay registered with the daemon until the process ends.
  if (Result<void> closed = Close(); !closed) {
    log::Debug("textroute: cannot close the ibus connection", {{"error", closed.error()}});
  }
}

Capabilities Routes::Detect() {
  std::call_once(probe_once_, [this] {
    probed_ = options_.probe ? options_.probe() : ProbeNow();
    std::vector<std::string> names;
    for (const auto& route : RoutesFor(probed_)) names.push_back(route->Name());
    log::Info("textroute: probed how this session can type text outside the keyboard layout",
              {{"wayland", probed_.wayland},
               {"x11", probed_.x11},
               {"virtual_keyboard", probed_.virtual_keyboard},
               {"eis", probed_.eis},
               {"libei_text", probed_.libei_text},
               {"ibus", probed_.ibus},
               {"fcitx", probed_.fcitx},
               {"routes", JoinNames(names)}});
  });
  return probed_;
}

std::vector<std::unique_ptr<Routes::Route>> Routes::RoutesFor(const Capabilities& caps) {
  std::vector<std::unique_ptr<Route>> routes;
  auto helper = [&](std::string bin, HelperRoute::ArgsFn args) {
    Result<std::string> path = options_.look_path(bin);
    if (!path) {
      log::Debug("textroute: helper not installed", {{"helper", bin}, {"error", path.error()}});
      return;
    }
    routes.push_back(std::make_unique<HelperRoute>(*this, std::move(bin), std::move(*path), args));
  };
  if (caps.virtual_keyboard) {
    helper("wtype", [](std::string_view text) { return std::vector<std::string>{"--", std::string(text)}; });
  }
  if (caps.x11) {
    helper("xdotool", [](std::string_view text) {
      return std::vector<std::string>{"type", "--clearmodifiers", "--", std::string(text)};
    });
  }
  if (caps.ibus && CurrentGate()->Allowed().allowed) routes.push_back(std::make_unique<IBusRoute>(*this));
  return routes;
}

bool Routes::Available() { return !RoutesFor(Detect()).empty(); }

Result<void> Routes::Type(std::string_view text) {
  Capabilities caps = Detect();
  std::vector<std::unique_ptr<Route>> routes = RoutesFor(caps);
  std::shared_ptr<Gate> gate = CurrentGate();
  if (routes.empty()) {
    if (caps.ibus) {
      Gate::Answer answer = gate->Allowed();
      if (!answer.allowed) {
        if (!answer.answered) gate->Ask(Change::kRegisterInputMethod);
        ConsentError payload{
            .text = std::string(text), .change = Change::kRegisterInputMethod, .asked = answer.answered};
        std::string msg = payload.Message();
        return Fail(Error::WithPayload(std::move(msg), std::move(payload)));
      }
    }
    UnsupportedError payload{.text = std::string(text), .caps = caps};
    std::string msg = payload.Message();
    return Fail(Error::WithPayload(std::move(msg), std::move(payload)));
  }

  Route& route = *routes.front();
  log::Debug("textroute: typing text the layout cannot reach",
             {{"route", route.Name()}, {"chars", utf8::RuneCount(text)}});
  Result<void> typed = route.Type(text);
  if (typed) return {};
  Error cause = std::move(typed).error();
  std::string msg = fmt::format("cannot type {} through {}: {}", CountText(text), route.Name(), cause.Text());
  Error err = WrapAs(std::move(msg), std::move(cause));
  if (caps.ibus) {
    Gate::Answer answer = gate->Allowed();
    if (!answer.allowed && !answer.answered) gate->Ask(Change::kRegisterInputMethod);
  }
  return Fail(std::move(err));
}

Result<void> Routes::Close() {
  std::shared_ptr<IBusEngine> engine;
  {
    std::lock_guard lock(ibus_mu_);
    engine = std::move(engine_);
    engine_.reset();
  }
  if (!engine) return {};
  return engine->Close();
}

void Routes::SetGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(gate_mu_);
  gate_ = gate ? std::move(gate) : std::make_shared<DeniedGate>();
}

std::shared_ptr<Gate> Routes::CurrentGate() {
  std::lock_guard lock(gate_mu_);
  return gate_;
}

}  // namespace zorvik::input::textroute
