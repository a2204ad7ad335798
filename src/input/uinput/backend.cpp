#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "src/input/uinput/setup.h"
#include "src/input/uinput/uinput.h"
#include "src/input/uinput/virtual_backend.h"

namespace zorvik::input::uinput {
namespace {

// Time for the desktop to pick up the new devices before the first events arrive.
constexpr auto kSettle = std::chrono::milliseconds(100);

}  // namespace

VirtualBackend::VirtualBackend(std::shared_ptr<TextRoutes> routes, Clock& clock, KeymapLoader load_keymap)
    : clock_(clock),
      mouse_(clock),
      keyboard_(clock),
      gamepad_(clock),
      tablet_(clock),
      absmouse_(clock),
      routes_(routes ? std::move(routes) : std::make_shared<TextRoutes>()),
      layout_(clock, std::move(load_keymap)) {}

VirtualBackend::~VirtualBackend() {
  if (created_) (void)Close();
}

Result<void> VirtualBackend::Init() {
  struct Step {
    const char* name;
    Device* dev;
    Result<void> (*setup)(Device&);
  };
  const Step steps[] = {{"mouse", &mouse_, SetupMouse},
                        {"keyboard", &keyboard_, SetupKeyboard},
                        {"gamepad", &gamepad_, SetupGamepad},
                        {"tablet", &tablet_, SetupTablet},
                        {"absmouse", &absmouse_, SetupAbsMouse}};
  constexpr int kSteps = static_cast<int>(std::size(steps));
  for (int i = 0; i < kSteps; ++i) {
    auto undo_earlier = [&] {
      for (int j = i - 1; j >= 0; --j) steps[j].dev->DestroyAndClose();
    };
    if (auto r = steps[i].dev->Open(); !r) {
      undo_earlier();
      return Fail(Wrap(std::string("open ") + steps[i].name, std::move(r).error()));
    }
    if (auto r = steps[i].setup(*steps[i].dev); !r) {
      steps[i].dev->CloseUncreated();  // never created, so not destroyed
      undo_earlier();
      return Fail(Wrap(std::string("setup ") + steps[i].name, std::move(r).error()));
    }
  }
  created_ = true;
  return {};
}

void VirtualBackend::StartProbe() {
  probe_ = std::jthread([routes = routes_] { routes->Probe(); });
}

Result<void> VirtualBackend::Close() {
  Result<void> result;
  once_.Do([&] {
    // The routes' probe (each of its looks has a time limit) ends before they close: nothing of
    // the back-end runs after Close, also where its owner keeps it to the end of the process.
    if (probe_.joinable()) probe_.join();
    std::lock_guard lock(mu_);
    std::optional<Error> first;
    if (auto r = routes_->Close(); !r) first = Wrap("close text routes", std::move(r).error());
    for (Device* d : {&mouse_, &keyboard_, &gamepad_, &tablet_, &absmouse_}) d->Shutdown(&first);
    if (first) result = Fail(std::move(*first));
  });
  return result;
}

Result<std::unique_ptr<Backend>> New(Options options) {
  Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  auto b = std::make_unique<VirtualBackend>(std::move(options.routes), clock, std::move(options.load_keymap));
  ZORVIK_TRY(b->Init());
  b->StartProbe();
  std::this_thread::sleep_for(kSettle);
  return std::unique_ptr<Backend>(std::move(b));
}

bool IsPermissionError(const Error& err) {
  // A failed system call on a path is one node that carries its errno and wraps nothing, so
  // EPERM counts only when that node is the error itself; any explanation wrapped around it
  // (such as "open mouse: ...") hides an EPERM. EACCES counts on the first node that carries
  // an errno, however deep.
  auto e = err.Errno();
  if (!e) return false;
  if (err.Cause() == nullptr && *e == EPERM) return true;
  return *e == EACCES;
}

}  // namespace zorvik::input::uinput
