/*
 * Runs the pairing dialogs. One flow asks for a new device name, builds a one-time QR payload from
 * a fresh device ID, key pair, hello tokens and the local address, stores the device record and
 * shows the picture. The other flow replaces an existing device's key and tokens. Each window gets
 * a frame lambda and may get an on_destroy hook, and the follow-up work runs from on_destroy once
 * the dialog has closed. QRPopup and RepairTarget hold cross-thread state under a mutex, so a
 * later request can change what an open window shows, and RefreshIfOpen reuses that window rather
 * than opening a second one. The PairingSeams hooks can replace address lookup and QR rendering.
 */
#include "src/app/pairing.h"

#include <vector>

#include "src/app/app.h"
#include "src/app/window_runner.h"
#include "src/keyexchange/keyexchange.h"
#include "src/logging/log.h"
#include "src/net/local_addr.h"
#include "src/ui/add_device.h"
#include "src/ui/device_repairqr.h"
#include "src/ui/no_network.h"
#include "teglo/io/system.h"

namespace zorvik::app {

namespace {

using teglo::io::system::Action;
using teglo::layout::Context;
using teglo::layout::Dimensions;

PairingState& State(WindowRunner& runner) { return runner.RunState<PairingState>(); }

// Uses the local_addr seam when one is set, otherwise the real lookup for the given port.
Result<std::string> LocalAddrOf(WindowRunner& runner, uint16_t port) {
  const PairingSeams& seams = State(runner).seams;
  return seams.local_addr ? seams.local_addr(port) : net::LocalAddr(port);
}

// Renders at the fixed kQRSize, through the seam when one is set.
Result<std::shared_ptr<ui::qrcode::PalettedImage>> QRImageOf(WindowRunner& runner, std::string_view payload) {
  const PairingSeams& seams = State(runner).seams;
  return seams.generate_qr ? seams.generate_qr(payload, kQRSize) : ui::qrcode::GenerateQR(payload, kQRSize);
}

void RefreshMainWindow(App& app) { app.Ui().RefreshMainWindow(); }

}  // namespace

// The new pair is swapped in under the lock, so a reader never sees a new name with the old image.
void QRPopup::Set(std::string device_name, std::shared_ptr<const teglo::image::Image> image) {
  std::shared_ptr<const teglo::image::Image> old;
  {
    std::lock_guard lock(mu_);
    data_.DeviceName = std::move(device_name);
    old = std::exchange(data_.QRImage, std::move(image));
  }
  // The last reference to the old code wipes its pixels; outside the lock, as it is a full pass.
  old.reset();
}

// Returns a copy taken under the lock, so a frame gets a consistent name and image pair.
ui::qrcode::QRCodeData QRPopup::Get() const {
  std::lock_guard lock(mu_);
  return data_;
}

void RepairTarget::Set(std::string device_id, std::string name) {
  std::lock_guard lock(mu_);
  id_ = std::move(device_id);
  name_ = std::move(name);
}

std::pair<std::string, std::string> RepairTarget::Get() const {
  std::lock_guard lock(mu_);
  return {id_, name_};
}

// Any failing generator returns its error at once through ZORVIK_TRY_ASSIGN. The record keeps only
// the public key and the encoded tokens. The private seed goes into the payload alone, so the
// picture is its only carrier.
Result<NewDeviceQR> BuildNewDeviceQR(std::string_view server_id, std::string_view server_name,
                                     std::string_view device_name, std::string_view server_public_key,
                                     std::string_view local_addr) {
  ZORVIK_TRY_ASSIGN(std::string id, ui::qrcode::GenerateDeviceID());
  ZORVIK_TRY_ASSIGN(ui::qrcode::Ed25519KeyPair keys, ui::qrcode::GenerateEd25519KeyPair());
  ZORVIK_TRY_ASSIGN(auto raw, keyexchange::HelloTokens::NewBatch());
  std::vector<std::string> tokens = keyexchange::HelloTokens::EncodeBatch(raw);
  // Only the encoded strings are needed from here on, so the raw token bytes are cleansed.
  crypto::Cleanse(raw.data(), raw.size());
  NewDeviceQR out;
  out.record = config::Device{.device_id = id,
                              .name = std::string(device_name),
                              .public_key = keys.public_key,
                              .last_seen = "",
                              .hello_tokens = tokens};
  ZORVIK_TRY_ASSIGN(out.payload, ui::qrcode::BuildPayloadV4(server_id, server_name, id, keys.seed.view(),
                                                            server_public_key, local_addr, tokens));
  return out;
}

// On failure the user is sent to the no-network window and nullopt is returned, so callers stop
// before any key is generated.
std::optional<std::string> PairAddr(WindowRunner& runner, uint16_t port) {
  Result<std::string> addr = LocalAddrOf(runner, port);
  if (addr) return std::move(*addr);
  log::Warn("no pairable local address for QR", {{"error", addr.error()}});
  runner.OpenWindow(ui::WindowKind::kNoNetwork, [&runner] { RunNoNetworkWindow(runner); });
  return std::nullopt;
}

void OpenAddDeviceWindow(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kAddDevice, [&runner, &app] { RunAddDeviceWindow(runner, app); });
}

void RunAddDeviceWindow(WindowRunner& runner, App& app) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kAddDevice), [&runner, &app](teglo::app::Window& w) {
    auto state = std::make_shared<ui::AddDeviceState>();
    auto name = std::make_shared<std::string>();
    WindowBody body;
    // The empty-name check takes a submission only once: after the first one the name is set and
    // later Submitted results are ignored.
    body.frame = [&w, state, name](Context gtx, ui::Theme& th) {
      state->Update(gtx);
      if (state->Cancelled()) w.Perform(Action::kClose);
      if (name->empty() && state->Submitted()) {
        *name = state->Name();
        w.Perform(Action::kClose);
      }
      return ui::AddDeviceStyle{&th, state.get()}.Layout(gtx);
    };
    // This runs on every close, including cancel. Only a submitted name, which leaves it
    // non-empty, leads on to generating a code.
    body.on_destroy = [&runner, &app, name] {
      if (!name->empty()) GenerateAndShowQR(runner, app, *name);
    };
    return body;
  });
}

void RunNoNetworkWindow(WindowRunner& runner) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kNoNetwork), [](teglo::app::Window& w) {
    auto state = std::make_shared<ui::NoNetworkState>();
    WindowBody body;
    body.frame = [&w, state](Context gtx, ui::Theme& th) {
      state->Update(gtx);
      if (state->Dismissed()) w.Perform(Action::kClose);
      return ui::NoNetworkStyle{&th, state.get()}.Layout(gtx);
    };
    return body;
  });
}

// One config snapshot supplies port, server ID and friendly name, so the address and payload agree
// with each other.
void GenerateAndShowQR(WindowRunner& runner, App& app, const std::string& name) {
  config::Manager& cfg = app.Config();
  const config::Config snapshot = cfg.Get();
  const std::optional<std::string> addr = PairAddr(runner, static_cast<uint16_t>(snapshot.port));
  if (!addr) return;
  Result<NewDeviceQR> qr =
      BuildNewDeviceQR(snapshot.server_id, snapshot.friendly_name, name, cfg.ServerPublicKey(), *addr);
  if (!qr) {
    log::Error("build new device QR failed", {{"error", qr.error()}});
    return;
  }
  // The payload is wiped right after rendering, even when rendering failed.
  auto image = QRImageOf(runner, qr->payload.view());
  qr->payload.Wipe();  // the picture is all that is shown from here on
  if (!image) {
    log::Error("generate QR failed", {{"error", image.error()}});
    return;
  }
  const config::Device record = qr->record;
  // The record is stored only after the picture exists, so a failed build or render leaves the
  // config untouched.
  if (Status st = cfg.AddDevice(record); !st) {
    log::Error("add device failed", {{"error", st.error()}});
    // A record kept in memory would be written by the next unrelated save, for a device whose seed
    // is gone: it could never connect. Take it out again (that save fails too; memory is what counts).
    (void)cfg.RemoveDevice(record.device_id);
    app.Desktop().Toast("Pairing failed", true);
    return;
  }
  // Tokens go to the server only when one is present.
  if (server::Server* srv = app.Control().Server())
    srv->AdoptHelloTokens(record.device_id, record.hello_tokens);
  OpenQRCodeWindow(runner, name, std::move(*image));
  RefreshMainWindow(app);
}

void OpenQRCodeWindow(WindowRunner& runner, std::string device_name,
                      std::shared_ptr<const teglo::image::Image> image) {
  // Stores the data first, so that both a refreshed window and a newly opened one read the new
  // code.
  State(runner).qr.Set(std::move(device_name), std::move(image));
  if (runner.RefreshIfOpen(ui::WindowKind::kQRCode)) return;
  runner.OpenWindow(ui::WindowKind::kQRCode, [&runner] { RunQRCodeWindow(runner); });
}

void RunQRCodeWindow(WindowRunner& runner) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kQRCode), [&runner](teglo::app::Window& w) {
    auto state = std::make_shared<ui::qrcode::QRCodeState>();
    WindowBody body;
    body.frame = [&w, &runner, state](Context gtx, ui::Theme& th) {
      state->Update(gtx);
      if (state->Done()) w.Perform(Action::kClose);
      // The popup is read on every frame, so a code replaced while the window is open shows
      // without reopening it.
      return ui::qrcode::QRCodeStyle{&th, state.get(), State(runner).qr.Get()}.Layout(gtx);
    };
    return body;
  });
}

// An unknown device ID is ignored without a message.
void ShowQRForDevice(WindowRunner& runner, App& app, const std::string& device_id) {
  const std::optional<config::Device> dev = app.Config().GetDevice(device_id);
  if (!dev) return;
  State(runner).repair.Set(dev->device_id, dev->name);
  if (runner.RefreshIfOpen(ui::WindowKind::kRepairQR)) return;
  runner.OpenWindow(ui::WindowKind::kRepairQR, [&runner, &app] { RunRepairQRWindow(runner, app); });
}

void RunRepairQRWindow(WindowRunner& runner, App& app) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kRepairQR), [&runner, &app](teglo::app::Window& w) {
    // The dialog starts with the device last requested through RepairTarget.
    auto [id, name] = State(runner).repair.Get();
    auto state = std::make_shared<ui::RepairQRState>(std::move(id), std::move(name));
    // This flag is shared by frame and on_destroy, and is how the close hook tells a confirmation
    // apart from a cancel or window close.
    auto confirmed = std::make_shared<bool>(false);
    WindowBody body;
    body.frame = [&w, &runner, state, confirmed](Context gtx, ui::Theme& th) {
      // Until the user confirms, the dialog follows whichever device was asked for last.
      if (!*confirmed) {
        auto [tid, tname] = State(runner).repair.Get();
        state->SetDevice(std::move(tid), std::move(tname));
      }
      state->Update(gtx);
      if (state->Cancelled()) w.Perform(Action::kClose);
      // After confirmation the device stops following RepairTarget, so the new credentials go to
      // the device the user actually confirmed.
      if (!*confirmed && state->Confirmed()) {
        *confirmed = true;
        w.Perform(Action::kClose);
      }
      return ui::RepairQRStyle{&th, state.get()}.Layout(gtx);
    };
    body.on_destroy = [&runner, &app, state, confirmed] {
      if (*confirmed) RegenerateAndShowQR(runner, app, state->DeviceID(), state->DeviceName());
    };
    return body;
  });
}

// Steps run as address, key pair, tokens, payload, picture and only then the config update. An
// early failure returns with the device's stored key and tokens unchanged.
void RegenerateAndShowQR(WindowRunner& runner, App& app, const std::string& device_id,
                         const std::string& device_name) {
  config::Manager& cfg = app.Config();
  const config::Config snapshot = cfg.Get();
  const std::optional<std::string> addr = PairAddr(runner, static_cast<uint16_t>(snapshot.port));
  if (!addr) return;
  auto keys = ui::qrcode::GenerateEd25519KeyPair();
  if (!keys) {
    log::Error("generate key pair failed", {{"error", keys.error()}});
    return;
  }
  auto raw = keyexchange::HelloTokens::NewBatch();
  if (!raw) {
    log::Error("generate hello tokens failed", {{"device_id", device_id}, {"error", raw.error()}});
    return;
  }
  const std::vector<std::string> tokens = keyexchange::HelloTokens::EncodeBatch(*raw);
  // Only the encoded strings go into the payload and the config, so the raw token bytes are
  // cleansed.
  crypto::Cleanse(raw->data(), raw->size());
  auto payload = ui::qrcode::BuildPayloadV4(snapshot.server_id, snapshot.friendly_name, device_id,
                                            keys->seed.view(), cfg.ServerPublicKey(), *addr, tokens);
  if (!payload) {
    log::Error("build QR payload failed", {{"error", payload.error()}});
    return;
  }
  auto image = QRImageOf(runner, payload->view());
  // The seed lives on only in the picture from here on.
  payload->Wipe();
  if (!image) {
    log::Error("generate QR failed", {{"error", image.error()}});
    return;
  }
  std::string old_key;
  std::vector<std::string> old_tokens;
  // The previous key and tokens are captured inside the update, so they can be put back if the
  // save fails.
  Status st = cfg.UpdateDevice(device_id, [&](config::Device& d) {
    old_key = std::exchange(d.public_key, keys->public_key);
    old_tokens = std::exchange(d.hello_tokens, tokens);
  });
  if (!st) {
    log::Error("update device credentials failed", {{"device_id", device_id}, {"error", st.error()}});
    // A device removed in the meantime has nothing to restore.
    if (st.error().Is(config::kDeviceNotFound)) return;
    // The key exchange already trusts the new key in memory, whose seed only this picture holds,
    // and the next unrelated save would store it: give the device its working credentials back.
    (void)cfg.UpdateDevice(device_id, [&](config::Device& d) {
      d.public_key = old_key;
      d.hello_tokens = old_tokens;
    });
    app.Desktop().Toast("Re-pair failed", true);
    return;
  }
  // With a running server, the device is revoked there and the new tokens adopted, so it matches
  // the updated record.
  if (server::Server* srv = app.Control().Server()) {
    srv->RevokeDevice(device_id);
    srv->AdoptHelloTokens(device_id, tokens);
  }
  // This reuses the new-device popup, so a re-pair code replaces any code shown there.
  OpenQRCodeWindow(runner, device_name, std::move(*image));
  RefreshMainWindow(app);
}

}  // namespace zorvik::app
