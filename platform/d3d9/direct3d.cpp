#include "platform/d3d9/direct3d.h"

namespace quorvel::d3d9 {

Direct3d& Direct3d::instance() {
    static Direct3d direct3d;
    return direct3d;
}

}  // namespace quorvel::d3d9
