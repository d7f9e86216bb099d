#pragma once
// Antigravity conversation pages: addresses, the host test, pane keys and the shared node
// rules (hidden, containment, case) the adapter is built on.
#include <string>
#include <string_view>

#include "capture/dump.h"

namespace apps {

inline constexpr std::string_view kGravityBundle = "com.google.antigravity";

// One conversation pane found in a host.
struct GravityPane {
  const capture::Node* host = nullptr;
  std::string project;  // the breadcrumb's first link, as read
  std::string title;    // the breadcrumb's only labelled button, as read
  std::string key;
  std::string displayProject;
  std::string displayTitle;
  std::string convID;
  std::string convUID;
  const capture::Node* log = nullptr;
  const capture::Node* draft = nullptr;
  const capture::Node* send = nullptr;
  const capture::Node* stop = nullptr;
  bool stopUnresolved = false;
};

struct GravityLandmarks {
  bool sidebar = false;
  bool sidebarLink = false;  // a conversation link inside the sidebar
  bool breadcrumb = false;
  bool logOrInput = false;
  bool operator==(const GravityLandmarks&) const = default;
};

// Unicode white space trimmed at both ends.
std::string gravityTrim(std::string_view s);
// Equal under simple case folding.
bool gravityFoldEq(std::string_view a, std::string_view b);
// b lies inside a: the pre-order range when both have one, else the parent walk.
bool gravityInside(const capture::Node& a, const capture::Node& b);

bool isLoopbackGravityURL(std::string_view url);
bool isExternalWebURL(std::string_view url);
// The single path segment after "/c/", or empty.
std::string gravityConvID(std::string_view url);
std::string gravityCanonicalDestination(std::string_view url);
// The first project parameter of a page address, trimmed; empty when there is none.
std::string gravityHostProjectID(std::string_view url);
GravityLandmarks gravityHostLandmarks(const capture::Node* area);
bool isGravityHost(const capture::Node* n);
std::string gravityPaneKey(std::string_view bundle, const capture::Node& host, std::string_view project,
                           std::string_view title, std::string_view windowScope, bool severalHosts);
std::string stripGravityBreadcrumbPrefix(std::string_view text, std::string_view prefix);

}  // namespace apps
