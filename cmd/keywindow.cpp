#include "cmd/keywindow.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "resources/resources.h"
#include "ui/widgets.h"

namespace keywindow {
namespace {

// What the key dialog knows of the reads of its private key: where to say
// so, and whether it says so already. Shared by the private key's copy
// action and the reports it gets; the rows are reached only while the key
// dialog is open (the window runs a report only then).
struct ReadersShown {
  ui::VBox* keyRows = nullptr;  // the key dialog's rows
  std::size_t keyRow = 0;       // where the warning goes among them
  bool warned = false;          // the key dialog shows the warning
};

// The copy action: holds the window and one key text, in the secret pool
// and wiped when the last copy of the action goes away, and whether that
// text is a secret.
class CopyAction {
 public:
  CopyAction(ui::Window& window, secret::String text, ui::Sensitivity sensitivity,
             std::shared_ptr<ReadersShown> readers = nullptr)
      : window_(&window),
        text_(std::move(text)),
        sensitivity_(sensitivity),
        readers_(std::move(readers)) {}
  CopyAction(const CopyAction&) = default;
  CopyAction& operator=(const CopyAction&) = delete;

  void operator()() const {
    // The confirmation shows once the clipboard has answered, never
    // before; a closing window copies and confirms nothing, since there is
    // no window left to confirm in.
    auto confirmation = std::make_shared<Confirmation>();
    std::function<void()> kept;
    if (readers_) {
      kept = [window = window_, readers = readers_, confirmation] {
        warn(*window, *readers, *confirmation);
      };
    }
    const bool started = window_->copy(
        text_, sensitivity_,
        [window = window_, confirmation](ui::CopyResult result) {
          showResult(*window, result, *confirmation);
        },
        std::move(kept));
    // Without a clipboard the press still says that nothing was copied.
    if (!started && !window_->closing()) {
      showResult(*window_, ui::CopyResult::Failed, *confirmation);
    }
  }

 private:
  // The confirmation one copy showed, for the warnings that come after it.
  struct Confirmation {
    std::uint64_t dialog = 0;  // 0 until shown
    ui::VBox* rows = nullptr;
  };

  // A failed copy says so, and the key dialog stays for another press.
  static void showResult(ui::Window& window, ui::CopyResult result, Confirmation& confirmation) {
    auto message = std::make_unique<ui::Text>(
        result == ui::CopyResult::Copied ? copiedMessage : copyFailedMessage, confirmationGrey);
    message->setBold(true);
    message->setAlignment(ui::Align::Center);
    ui::Children rows;
    rows.push_back(std::move(message));
    auto content = std::make_unique<ui::VBox>(std::move(rows));
    confirmation.rows = content.get();
    confirmation.dialog = window.showDialog("", "OK", std::move(content));
  }

  // Another program read the private key: said under the confirmation
  // while it is open, and once under the private key in the key dialog,
  // however many reads, so that it stays in view after the confirmation
  // goes.
  static void warn(ui::Window& window, ReadersShown& readers, const Confirmation& confirmation) {
    if (confirmation.dialog != 0 && window.dialog(confirmation.dialog) != nullptr) {
      auto line = std::make_unique<ui::Text>(keptMessage, confirmationGrey);
      line->setAlignment(ui::Align::Center);
      confirmation.rows->insert(confirmation.rows->children().size(), std::move(line));
    }
    if (readers.warned) return;
    readers.warned = true;
    auto label = std::make_unique<ui::Label>(secret::String(std::string_view(keptMessage)));
    label->setWrapping(true);
    readers.keyRows->insert(readers.keyRow, std::move(label));
  }

  ui::Window* window_;
  secret::String text_;
  ui::Sensitivity sensitivity_;
  std::shared_ptr<ReadersShown> readers_;  // for a secret only
};

void showKeyDialog(ui::Window& myWindow, const keys::KeyPair& pair) {
  const secret::String& pk = pair.privateKey;
  const secret::String& pubkey = pair.publicKey;

  auto pkLabel = std::make_unique<ui::Label>("Private Key: \n\n" + pk);
  pkLabel->setBold(true);
  pkLabel->setWrapping(true);

  auto pubKeyLabel = std::make_unique<ui::Label>("Public Key: \n\n" + pubkey);
  pubKeyLabel->setBold(true);
  pubKeyLabel->setMonospace(true);

  auto readers = std::make_shared<ReadersShown>();
  auto copyButton = std::make_unique<ui::Button>(
      "Copy PrivateKey", ui::Icon::Copy,
      CopyAction(myWindow, pk, ui::Sensitivity::Secret, readers));
  auto copyPubKeyButton = std::make_unique<ui::Button>(
      "Copy PubKey", ui::Icon::Copy, CopyAction(myWindow, pubkey, ui::Sensitivity::Plain));

  ui::Children rows;
  rows.push_back(std::move(pkLabel));
  rows.push_back(std::move(copyButton));
  rows.push_back(std::move(pubKeyLabel));
  rows.push_back(std::move(copyPubKeyButton));
  auto content = std::make_unique<ui::VBox>(std::move(rows));
  readers->keyRows = content.get();
  readers->keyRow = 1;  // under the private key
  myWindow.showDialog("QZR Light Keys:", "OK", std::move(content));
}

}  // namespace

void buildMainWindow(ui::Window& myWindow, keys::RandomSource source, keys::SelfTest& selfTest) {
  // The logo from ResourceQzrPng, drawn from whichever of its pictures suits
  // the screen's scale and the theme.
  std::vector<ui::ImageSource> pictures;
  for (const auto& picture : resources::LogoPictures) {
    pictures.push_back({picture.resource.content, static_cast<float>(picture.scale),
                        picture.dark ? ui::Variant::Dark : ui::Variant::Light});
  }
  auto logoArea = std::make_unique<ui::Center>(
      std::make_unique<ui::Image>(resources::ResourceQzrPng.name, std::move(pictures)));

  auto createAction = [&myWindow, source = std::move(source), &selfTest] {
    const auto pair = keys::generateKey(source, selfTest);
    if (pair) showKeyDialog(myWindow, *pair);
  };
  auto createButton =
      std::make_unique<ui::Button>("Create PrivateKey", ui::Icon::Add, std::move(createAction));

  ui::Children rows;
  rows.push_back(std::move(logoArea));
  rows.push_back(std::move(createButton));
  myWindow.setContent(std::make_unique<ui::VBox>(std::move(rows)));
  myWindow.resize({450, 300});
  myWindow.centerOnScreen();
}

}  // namespace keywindow
