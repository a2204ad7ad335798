#include "src/server/panzoom.h"

namespace zorvik::server {

void PanZoom::Handle(std::string_view, const protocol::PanZoomCmd&) {}
void PanZoom::Release(std::string_view) {}

}  // namespace zorvik::server
