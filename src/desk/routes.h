#pragma once
// The project routes, one function per route, listed in the route table in handler.cpp. Each runs on
// its connection's thread once the project is ready.

#include "desk/http_parse.h"

namespace montra {

class Handler;
class Request;

// Project state and the page's poll.
void get_state(Handler& h, Request& req, const RoutePath& path);
void put_state(Handler& h, Request& req, const RoutePath& path);
void get_rev(Handler& h, Request& req, const RoutePath& path);
void get_claude_cut(Handler& h, Request& req, const RoutePath& path);

}  // namespace montra
