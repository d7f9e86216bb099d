#include "sources/state_words.h"

#include <gtest/gtest.h>

namespace sources {
namespace {

capture::Atom wAtom(std::string name, std::string kind, size_t items = 0) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Items.resize(items);
  return a;
}

std::map<std::string, capture::Atom> wAtoms(std::initializer_list<capture::Atom> atoms) {
  std::map<std::string, capture::Atom> m;
  for (const auto& a : atoms) m[a.Name] = a;
  return m;
}

TEST(StateWords, TerminalAndFolder) {
  struct {
    const char* what;
    std::map<std::string, capture::Atom> atoms;
    std::string terminal, folder;
  } cases[] = {
      {"access", wAtoms({wAtom("access", "text"), wAtom("watch", "press")}), "restricted", ""},
      {"watch", wAtoms({wAtom("watch", "press"), wAtom("panes", "list", 2)}), "pane", ""},
      {"panes", wAtoms({wAtom("panes", "list", 2), wAtom("new", "press")}), "panes", ""},
      {"no panes", wAtoms({wAtom("panes", "list"), wAtom("new", "press")}), "empty", ""},
      {"root", wAtoms({wAtom("root", "list")}), "", "folder"},
      {"nothing", wAtoms({wAtom("title", "text")}), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalState(c.atoms), c.terminal) << c.what;
    EXPECT_EQ(folderState(c.atoms), c.folder) << c.what;
  }
}

}  // namespace
}  // namespace sources
