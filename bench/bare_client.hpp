#pragma once
// A bare protocol client for reference times: its own WebSocket to the
// browser, one tab with nothing but Network enabled, reading on the calling
// thread. It shows what the browser takes for an event, its delivery
// included, with no client code in the way.

#include <chrono>
#include <string>

// Opens a tab, navigates it to `url` and returns the time from sending
// Page.navigate to the arrival of the first Network.requestWillBeSent whose
// text holds `part`; closes the tab again. Throws std::runtime_error.
std::chrono::duration<double, std::milli> bare_goto_to_request(const std::string& ws_url, const std::string& url,
                                                               const std::string& part);
