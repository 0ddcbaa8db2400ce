#pragma once
// The errors a person may meet, in Chinese. The library's own English texts
// stay in its exceptions (a script reads them); what a terminal shows comes
// from here, from the kind of the error and the values it carries.

#include <exception>
#include <string>

namespace vorlane::amazon_rufus::services::diagnostics {

// The error's text for a person: its own when it is already Chinese (the
// domain errors, the command line's), a Chinese sentence for each kind of the
// client, the HTTP client and the system that we know, and for anything else
// "未归类的错误：" followed by its own text. Control characters are escaped.
std::string error_words(const std::exception_ptr& error);

}  // namespace vorlane::amazon_rufus::services::diagnostics
