// The bundle page's one style sheet and one script, and the policy that
// lets the browser apply and run only them: a page that shows what modules
// sent must not run or fetch anything else, even where a text were to slip
// past its escaping.
#pragma once

#include <string>
#include <string_view>

namespace ts::svc {

// Placed as they are between <style> and </style>, <script> and </script>:
// the policy names them by their SHA-256.
extern const std::string_view kPageStyle;
extern const std::string_view kPageScript;

// The Content-Security-Policy of the page: nothing from anywhere (no
// image, font, frame, connection or other document), the style and the
// script above by their hashes, no <base> and no form submission.
const std::string &page_policy();
// The same policy for a page of another style and script.
std::string content_policy(std::string_view style, std::string_view script);

}  // namespace ts::svc
