#pragma once
// The embedded web client, served at "/" with its security headers.
#include <boost/asio/awaitable.hpp>

#include "base/http.h"
#include "base/router.h"

namespace relay {

class Relay;

// The embedded web client's files (web/… of the assets), with its security headers.
boost::asio::awaitable<void> webFiles(base::Request& req, base::ResponseWriter& w);

// "/": every path no other pattern matches, every method.
void webRoutes(Relay& r, base::Router& mux);

}  // namespace relay
