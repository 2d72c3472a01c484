#include "window_icons.h"

#include "quillet_icon_128_png.h"
#include "quillet_icon_16_png.h"
#include "quillet_icon_32_png.h"
#include "quillet_icon_48_png.h"
#include "quillet_icon_64_png.h"

namespace resources {

constinit const std::array<std::span<const std::uint8_t>, 5> WindowIconPngs{{
    {quillet_icon_16_png, quillet_icon_16_png_size},
    {quillet_icon_32_png, quillet_icon_32_png_size},
    {quillet_icon_48_png, quillet_icon_48_png_size},
    {quillet_icon_64_png, quillet_icon_64_png_size},
    {quillet_icon_128_png, quillet_icon_128_png_size},
}};

}  // namespace resources
