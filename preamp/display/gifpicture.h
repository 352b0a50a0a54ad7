// GIF pictures decoded through giflib: the screen and the first frame's
// descriptor are read by giflib and checked against the bound before a pixel
// of the frame is read. Private to the display folder; boundedpicture.h is
// the interface.
#pragma once

#include <SDL.h>

#include "preamp/display/decodedpicture.h"

namespace amp {
namespace sdl {

// Decodes the first frame of the GIF at the stream's position into the
// surface SDL_image gives: 8 bits a pixel at the frame's size, the frame's
// colour table (or the screen's), and the transparent colour of its graphic
// control as the colour key. A frame cut short keeps the rows decoded so
// far, the rest left at colour 0. A frame without pixels is not decoded.
DecodedPicture DecodeGif(SDL_RWops* src);

}  // namespace sdl
}  // namespace amp
