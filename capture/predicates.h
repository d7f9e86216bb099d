#pragma once
// Role sets and the small shared tests that every reader of a tree uses.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

class RoleSet {
 public:
  constexpr explicit RoleSet(std::span<const std::string_view> members) : members_(members) {}
  constexpr bool has(std::string_view role) const {
    for (std::string_view m : members_)
      if (m == role) return true;
    return false;
  }
  constexpr std::span<const std::string_view> members() const { return members_; }

 private:
  std::span<const std::string_view> members_;
};

namespace roles {
inline constexpr std::string_view kEditable[] = {"AXIncrementor", "AXSlider",   "AXTextField", "AXTextArea",
                                                 "AXComboBox",    "AXCheckBox", "AXSwitch",    "AXSearchField"};
inline constexpr std::string_view kFill[] = {"AXTextArea", "AXTextField", "AXSearchField", "AXComboBox"};
inline constexpr std::string_view kToggle[] = {"AXCheckBox", "AXSwitch"};
inline constexpr std::string_view kChoice[] = {"AXRadioButton", "AXTab"};
inline constexpr std::string_view kMenuButton[] = {"AXPopUpButton", "AXMenuButton"};
inline constexpr std::string_view kButton[] = {"AXButton", "AXLink", "AXMenuItem"};
inline constexpr std::string_view kRow[] = {"AXRow", "AXCell", "AXOutlineRow", "AXListItem"};
inline constexpr std::string_view kText[] = {"AXStaticText", "AXHeading"};
inline constexpr std::string_view kWindowButtonSub[] = {"AXCloseButton", "AXMinimizeButton", "AXZoomButton",
                                                        "AXFullScreenButton"};
inline constexpr std::string_view kPress[] = {"AXButton",      "AXLink",      "AXMenuItem",   "AXPopUpButton",
                                              "AXCheckBox",    "AXRadioButton", "AXMenuBarItem", "AXMenuButton",
                                              "AXDisclosureTriangle", "AXTab"};
}  // namespace roles

inline constexpr RoleSet editableRoles{roles::kEditable};
inline constexpr RoleSet fillRoles{roles::kFill};
inline constexpr RoleSet toggleRoles{roles::kToggle};
inline constexpr RoleSet choiceRoles{roles::kChoice};
inline constexpr RoleSet menuButtonRoles{roles::kMenuButton};
inline constexpr RoleSet buttonRoles{roles::kButton};
inline constexpr RoleSet rowRoles{roles::kRow};
inline constexpr RoleSet textRoles{roles::kText};
inline constexpr RoleSet windowButtonSubroles{roles::kWindowButtonSub};
inline constexpr RoleSet pressRoles{roles::kPress};

inline constexpr size_t kTextClipChars = 120;

// An element identifier generated at run time (framework ids, long numbers, uuids, hex
// hashes, class-like names ending in "View").
bool volatileID(std::string_view id);
bool has(const std::vector<std::string>& list, std::string_view text);
// More than n characters: the first n and "…".
std::string clip(std::string_view text, size_t n);
// Every run of white space one blank (nothing trimmed).
std::string collapseWhitespace(std::string_view text);

}  // namespace capture
