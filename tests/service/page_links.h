// The links of a bundle's page, as its tests read them.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace ts::test::service {

// The targets of every href="..." of a page, in its order.
inline std::vector<std::string> hrefs(const std::string &page)
{
    std::vector<std::string> out;
    std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), href);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// A link's path with its %XX escapes turned back into bytes.
inline std::string percent_decoded(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    return out;
}

}  // namespace ts::test::service
