// What the connection's tests set beyond the options a program uses.
#pragma once

#include <cstdint>

#include "ostrand/conn.h"

namespace ostrand {

class ConnTesting {
 public:
  // The first serial the connection hands out (to see it wrap past the largest).
  static ConnOption WithFirstSerial(uint32_t serial) {
    return [serial](Conn& c) -> zorvik::Status {
      c.next_serial_ = serial;
      return {};
    };
  }
};

}  // namespace ostrand
