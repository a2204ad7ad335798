// The shipping device transport: the shared UDP port with its key-exchange and DTLS lanes, and
// DTLS-PSK sessions over it. The server uses it unless its options name another.
#pragma once

#include "src/server/transport.h"

namespace zorvik::server {

// Builds the port of one listening period over the socket the server opened.
Result<std::unique_ptr<DeviceTransport>> OpenDtlsTransport(TransportSetup setup);

}  // namespace zorvik::server
