/*
 * Counts the halvings a frame needs before its final scaling and gives the size of each level.
 */
#include "present/geometry/halving_chain.h"

namespace quorvel {

int halvingLevelCount(const BasicRectSize<int>& source, const BasicRectSize<int>& destination) {
    // Halving settles at 0, so without this check a destination negative in both dimensions would
    // keep the loop running forever.
    if (destination.width < 1 || destination.height < 1) {
        return 0;
    }
    int levels = 0;
    for (BasicRectSize<int> next = halvedSize(source, 1);
         destination.width < next.width && destination.height < next.height;
         next = halvedSize(next, 1)) {
        ++levels;
    }
    return levels;
}

BasicRectSize<int> halvedSize(const BasicRectSize<int>& source, int level) {
    BasicRectSize<int> size = source;
    for (int i = 0; i < level; ++i) {
        size = {size.width / 2, size.height / 2};
    }
    return size;
}

}  // namespace quorvel
