// Skin image identifiers. The skin configuration binds identifier N to an
// image file with the key "anim_id_N"; a sprite animation cut from that image
// carries the same number as its id. Other values name no skin image (the
// scrolling texts, for one, use 12).
#pragma once

#include <cstdint>

namespace amp {

enum AnimID : int32_t {
    kFirstSkinImage = 0,
    kLastSkinImage = 10,
};

}  // namespace amp
