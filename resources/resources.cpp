#include "resources.h"

#include "quillet_qzr_png.h"

namespace resources {

constinit const StaticResource ResourceQzrPng{"qzr.png",
                                              {quillet_qzr_png, quillet_qzr_png_size}};

}  // namespace resources
