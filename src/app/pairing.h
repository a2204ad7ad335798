// How a device gets in: the Add Device window, the pairing address, the new device's identity,
// key pair and first hello token, the stored record, the tokens handed to the running server and
// the window that shows the QR code; and re-pairing, which gives a paired device new credentials
// under the same identifier once the user has confirmed it.
//
//   OpenAddDeviceWindow(runner, app);           // the main window's add button
//   ShowQRForDevice(runner, app, device_id);    // its device menu's "Regenerate QR Code"
//
// The flows run on the thread of the dialog that started them, after that dialog has closed. The
// QR window's content and the re-pair target live in the runner's run state for the whole run,
// each behind a mutex of its own, because their windows read them on their own threads in every
// frame. The payload, the device's seed and the tokens are never logged; the payload is wiped as
// soon as its picture exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/base/error.h"
#include "src/config/config.h"
#include "src/ui/qrcode/qrcode.h"
#include "src/ui/qrcode/window.h"

namespace zorvik::app {

class App;
class WindowRunner;

// What the QR code window shows.
class QRPopup {
 public:
  void Set(std::string device_name, std::shared_ptr<const teglo::image::Image> image);
  ui::qrcode::QRCodeData Get() const;

 private:
  mutable std::mutex mu_;
  ui::qrcode::QRCodeData data_;
};

// The device the re-pair confirmation is about.
class RepairTarget {
 public:
  void Set(std::string device_id, std::string name);
  std::pair<std::string, std::string> Get() const;  // identifier, name

 private:
  mutable std::mutex mu_;
  std::string id_;
  std::string name_;
};

// The pairing address (IP and port, "192.168.1.20:4444") for a port, and the QR picture of a
// payload; tests put stand-ins here before a flow runs.
struct PairingSeams {
  std::function<Result<std::string>(uint16_t port)> local_addr;  // empty: net::LocalAddr
  ui::qrcode::QRGenerator generate_qr;                           // empty: qrcode::GenerateQR
};

// The pairing flows' share of the runner's run state.
struct PairingState {
  QRPopup qr;
  RepairTarget repair;
  PairingSeams seams;  // set before any flow runs
};

// The QR pictures are this many pixels square.
inline constexpr int kQRSize = 400;

struct NewDeviceQR {
  ui::qrcode::SecretText payload;
  config::Device record;
};

// A new identity, key pair and hello-token batch, the record the server keeps (the public key,
// never the seed) and the payload the device scans. The first failure comes back unchanged.
Result<NewDeviceQR> BuildNewDeviceQR(std::string_view server_id, std::string_view server_name,
                                     std::string_view device_name, std::string_view server_public_key,
                                     std::string_view local_addr);

// The address a pairing code carries for port; none (the "No Network Address" notice is then
// open, and a warning logged) when this computer has none.
std::optional<std::string> PairAddr(WindowRunner& runner, uint16_t port);

void OpenAddDeviceWindow(WindowRunner& runner, App& app);
void RunAddDeviceWindow(WindowRunner& runner, App& app);
void RunNoNetworkWindow(WindowRunner& runner);
// Pairs a new device named name and shows its code.
void GenerateAndShowQR(WindowRunner& runner, App& app, const std::string& name);
// Shows image for device_name: in the open QR window (raised), else in a new one.
void OpenQRCodeWindow(WindowRunner& runner, std::string device_name,
                      std::shared_ptr<const teglo::image::Image> image);
void RunQRCodeWindow(WindowRunner& runner);

// Asks to re-pair a paired device: points the confirmation at it, opening it or raising the open
// one. A device that is gone changes nothing.
void ShowQRForDevice(WindowRunner& runner, App& app, const std::string& device_id);
void RunRepairQRWindow(WindowRunner& runner, App& app);
// New credentials for a paired device under its identifier; the old ones stop working.
void RegenerateAndShowQR(WindowRunner& runner, App& app, const std::string& device_id,
                         const std::string& device_name);

}  // namespace zorvik::app
