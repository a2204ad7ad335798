// A screen-capture back-end, as the device server holds it.
//
// The application opens a capture back-end when screen sharing starts and hands it to the
// device server, which keeps it in its screen slot for the frame source; the application closes
// it. Only what the server relies on is declared here.
#pragma once

namespace zorvik::screen {

class Backend {
 public:
  virtual ~Backend() = default;
};

}  // namespace zorvik::screen
