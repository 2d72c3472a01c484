// A whole frame of the key window drawn by the CPU renderer: the main
// window, the key dialog and the confirmation over it, at 2x (932 x 702
// pixels) in the light theme, and the main window at 1x. The draw data is
// made once; each round renders it into a reused canvas, as the
// application redraws into its own.
#include <benchmark/benchmark.h>

#include <chrono>

#include "desktop/null/null_headless.h"
#include "cmd/keywindow.h"
#include "support/clipboards.h"
#include "support/random_sources.h"
#include "ui/renderer.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

// dialogs: 0 for the main window alone, 1 with the key dialog, 2 with the
// confirmation too.
void renderFrame(benchmark::State& state, float scale, int dialogs) {
  desktop::Headless headless(scale);
  ui::Window window{keywindow::windowTitle};
  test_support::AcceptingClipboard clipboard;
  keywindow::buildMainWindow(window, test_support::fixedRandom);
  window.attachClipboard(&clipboard);
  const ui::Size size = window.initialSize(headless.style());
  headless.frame(window, size);
  const auto press = [&](const ui::Widget& content, std::size_t child) {
    const auto& box = dynamic_cast<const ui::VBox&>(content);
    headless.advance(std::chrono::milliseconds(400));
    headless.click(window, dynamic_cast<const ui::Button&>(*box.children().at(child)), size);
    headless.frame(window, size);
  };
  if (dialogs >= 1) press(*window.content(), 1);
  if (dialogs >= 2) press(window.dialogs().at(0)->content(), 1);
  if (static_cast<int>(window.dialogs().size()) != dialogs) {
    state.SkipWithError("the dialogs did not open");
    return;
  }
  const ui::TextureLookup textures = headless.textures().lookup();
  ui::Canvas canvas;
  for (auto _ : state) {
    ui::render(headless.drawData(), textures, canvas);
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
  state.counters["pixels"] = static_cast<double>(canvas.pixels.size());
}

void BM_RenderMainWindow2x(benchmark::State& state) { renderFrame(state, 2, 0); }
void BM_RenderKeyDialog2x(benchmark::State& state) { renderFrame(state, 2, 1); }
void BM_RenderConfirmation2x(benchmark::State& state) { renderFrame(state, 2, 2); }
void BM_RenderMainWindow1x(benchmark::State& state) { renderFrame(state, 1, 0); }
BENCHMARK(BM_RenderMainWindow2x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderKeyDialog2x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderConfirmation2x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMainWindow1x)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
