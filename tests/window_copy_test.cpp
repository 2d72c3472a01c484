// The window's copy mailbox: answers come from the clipboard's serving
// thread and run on the window's own, or not at all once it closes. Built
// under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/clipboards.h"
#include "ui/window.h"

namespace {

TEST(WindowCopy, AnAnswerReachesAnOpenWindowOnItsOwnThreadAndNothingElse) {
  enum class Step { Answer, AnswerFromAnotherThread, Close, Destroy, Run };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool heard;
  };
  const Case cases[] = {
      {"answered, then heard", {Step::Answer, Step::Run}, true},
      {"answered from another thread, then heard", {Step::AnswerFromAnotherThread, Step::Run},
       true},
      {"answered, then the close began", {Step::Answer, Step::Close, Step::Run}, false},
      {"the close began, then the answer came", {Step::Close, Step::Answer, Step::Run}, false},
      {"the window is gone, then the answer came", {Step::Destroy, Step::Answer}, false},
      {"answered, then the window is gone", {Step::Answer, Step::Destroy}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HeldClipboard clipboard;  // outlives the window in some cases
    int heard = 0;
    std::thread::id heardOn;
    std::vector<std::thread::id> wokenFrom;
    auto window = std::make_unique<ui::Window>("copy");
    window->setWake([&wokenFrom] { wokenFrom.push_back(std::this_thread::get_id()); });
    window->attachClipboard(&clipboard);
    ASSERT_TRUE(window->copy("text", ui::Sensitivity::Plain, [&](ui::CopyResult result) {
      EXPECT_EQ(result, ui::CopyResult::Copied);
      ++heard;
      heardOn = std::this_thread::get_id();
    }));
    std::thread::id answeredFrom;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::Answer:
          clipboard.answer(ui::CopyResult::Copied);
          answeredFrom = std::this_thread::get_id();
          break;
        case Step::AnswerFromAnotherThread: {
          std::thread serving([&] {
            clipboard.answer(ui::CopyResult::Copied);
            answeredFrom = std::this_thread::get_id();
          });
          serving.join();
          break;
        }
        case Step::Close:
          window->beginClose();
          break;
        case Step::Destroy:
          window.reset();
          break;
        case Step::Run:
          EXPECT_EQ(heard, 0) << "heard only in runPendingActions";
          EXPECT_EQ(window->runPendingActions(), c.heard);
          break;
      }
    }
    EXPECT_EQ(heard, c.heard ? 1 : 0);
    if (c.heard) {
      EXPECT_EQ(heardOn, std::this_thread::get_id()) << "on the window's thread";
      EXPECT_EQ(wokenFrom, std::vector<std::thread::id>{answeredFrom})
          << "the answering thread woke the loop, once";
    }
    if (window && window->closing()) {
      EXPECT_FALSE(window->copy("more", ui::Sensitivity::Plain, [](ui::CopyResult) {}));
      EXPECT_TRUE(clipboard.waiting.empty()) << "a closing window copies nothing";
    }
  }
}

}  // namespace
