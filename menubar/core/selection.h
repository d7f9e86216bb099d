#pragma once
// What the user shares: saved folder identities, a window grant, the selection with the
// agent's source words and access sets, and the named workspace presets with their file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/source.h"

namespace kelvane {

inline constexpr std::string_view kWorkspacesFile = "workspaces-v1.json";
inline constexpr size_t kWorkspaceNameMaxChars = 48;
inline constexpr size_t kWorkspacesMaxBytes = 4 << 20;

// A folder remembered by its resolved path and the identity of the directory itself.
struct SavedFolder {
  std::string path;
  uint64_t volume = 0;
  uint64_t inode = 0;

  // "目录不可用，请重新选择" unless dir is a readable directory other than "/".
  static base::Result<SavedFolder> of(const std::string& dir);
  // The folder's path while it is still the same directory.
  base::Result<std::string> checked() const;

  friend bool operator==(const SavedFolder&, const SavedFolder&) = default;
};

struct WindowGrant {
  std::string bundle;
  std::string id;  // <pid>:<window number>:<launch time in ms>
  std::string title;
  std::optional<std::string> crop;

  friend bool operator==(const WindowGrant&, const WindowGrant&) = default;
};

class Selection {
 public:
  bool projectMode = false;
  std::optional<WindowGrant> window;
  bool pictureOnly = false;
  SourceSet enabled;
  std::optional<SavedFolder> savedFiles;
  std::optional<SavedFolder> savedTerminal;
  std::string browser{kChromeBundle};
  std::string grok{kRavletBundle};
  bool tunnelEnabled = true;

  const std::optional<std::string>& fileDirectory() const { return fileDirectory_; }
  const std::optional<std::string>& terminalDirectory() const { return terminalDirectory_; }
  // A folder picked anew forgets the identity saved for the old one.
  void setFileDirectory(std::optional<std::string> dir);
  void setTerminalDirectory(std::optional<std::string> dir);

  bool has(Source s) const { return enabled.contains(s); }
  bool missingDirectory() const;
  // The agent's source words in catalogue order.
  base::Result<std::vector<std::string>> arguments() const;
  std::optional<std::string> visualBundle(Source s) const;
  std::set<std::string> visualBundles() const;
  SourceSet accessibilitySources() const;
  bool needsAccessibility() const { return !accessibilitySources().empty(); }
  // What works without the Accessibility permission.
  Selection independent() const;

  friend bool operator==(const Selection&, const Selection&) = default;

 private:
  std::optional<std::string> fileDirectory_;
  std::optional<std::string> terminalDirectory_;
};

struct LocalWorkspace {
  std::string id;
  std::string name;
  std::vector<Source> sources;
  std::optional<SavedFolder> files;
  std::optional<SavedFolder> terminal;
  bool project = false;
  std::string browser;
  std::string grok;

  static base::Result<LocalWorkspace> make(std::string_view name, const Selection& selection);
  base::Result<Selection> selection() const;

  // The presets of an account home; a missing file is an empty list. Never writes.
  static base::Result<std::vector<LocalWorkspace>> load(const std::string& home);
  // Writes the list whole, private to this user.
  static base::Result<void> store(const std::vector<LocalWorkspace>& list, const std::string& home);

  friend bool operator==(const LocalWorkspace&, const LocalWorkspace&) = default;
};

// The JSON text of a list, and the list of a text (for load and its tests).
std::string encodeWorkspaces(const std::vector<LocalWorkspace>& list);
base::Result<std::vector<LocalWorkspace>> decodeWorkspaces(std::string_view text);

// A path with symbolic links resolved when it exists, else lexically normalised.
std::string resolvedPath(const std::string& path);

}  // namespace kelvane
