#include "resources/resources.h"

#include "quillet_qzr_2x_png.h"
#include "quillet_qzr_3x_png.h"
#include "quillet_qzr_dark_2x_png.h"
#include "quillet_qzr_dark_3x_png.h"
#include "quillet_qzr_dark_png.h"
#include "quillet_qzr_png.h"

namespace resources {

constinit const StaticResource ResourceQzrPng{"qzr.png",
                                              {quillet_qzr_png, quillet_qzr_png_size}};

constinit const std::array<LogoPicture, 6> LogoPictures{{
    {1, false, {"qzr.png", {quillet_qzr_png, quillet_qzr_png_size}}},
    {2, false, {"qzr@2x.png", {quillet_qzr_2x_png, quillet_qzr_2x_png_size}}},
    {3, false, {"qzr@3x.png", {quillet_qzr_3x_png, quillet_qzr_3x_png_size}}},
    {1, true, {"qzr-dark.png", {quillet_qzr_dark_png, quillet_qzr_dark_png_size}}},
    {2, true, {"qzr-dark@2x.png", {quillet_qzr_dark_2x_png, quillet_qzr_dark_2x_png_size}}},
    {3, true, {"qzr-dark@3x.png", {quillet_qzr_dark_3x_png, quillet_qzr_dark_3x_png_size}}},
}};

}  // namespace resources
