#include "cmd/keywindow.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resources/resources.h"
#include "ui/widgets.h"

namespace keywindow {
namespace {

// The copy action: holds the window and one key text, in the secret pool
// and wiped when the last copy of the action goes away, and whether that
// text is a secret.
class CopyAction {
 public:
  CopyAction(ui::Window& window, secret::String text, ui::Sensitivity sensitivity)
      : window_(&window), text_(std::move(text)), sensitivity_(sensitivity) {}
  CopyAction(const CopyAction&) = default;
  CopyAction& operator=(const CopyAction&) = delete;

  void operator()() const {
    // The confirmation shows once the clipboard has answered, never
    // before; a closing window copies and confirms nothing, since there is
    // no window left to confirm in.
    window_->copy(text_, sensitivity_,
                  [window = window_](ui::CopyResult result) { showResult(*window, result); });
  }

 private:
  // A failed copy says so, and the key dialog stays for another press.
  static void showResult(ui::Window& window, ui::CopyResult result) {
    auto message = std::make_unique<ui::Text>(
        result == ui::CopyResult::Copied ? copiedMessage : copyFailedMessage, confirmationGrey);
    message->setBold(true);
    message->setAlignment(ui::Align::Center);
    ui::Children center;
    center.push_back(std::move(message));
    window.showDialog("", "OK", std::make_unique<ui::Fill>(std::move(center)));
  }

  ui::Window* window_;
  secret::String text_;
  ui::Sensitivity sensitivity_;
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

  auto copyButton = std::make_unique<ui::Button>(
      "Copy PrivateKey", ui::Icon::Copy, CopyAction(myWindow, pk, ui::Sensitivity::Secret));
  auto copyPubKeyButton = std::make_unique<ui::Button>(
      "Copy PubKey", ui::Icon::Copy, CopyAction(myWindow, pubkey, ui::Sensitivity::Plain));

  ui::Children rows;
  rows.push_back(std::move(pkLabel));
  rows.push_back(std::move(copyButton));
  rows.push_back(std::move(pubKeyLabel));
  rows.push_back(std::move(copyPubKeyButton));
  myWindow.showDialog("QZR Light Keys:", "OK", std::make_unique<ui::VBox>(std::move(rows)));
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
