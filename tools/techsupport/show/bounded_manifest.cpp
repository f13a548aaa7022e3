#include "show/bounded_manifest.h"

#include <stdexcept>

namespace ts::svc {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// The parser's events passed on to the library's own document builder,
// each value counted and each level too, so that the parse stops at the
// first one past a bound (a false answer stops it). Its parser's callback
// interface would serve as well, but it searches a container's every item
// at the end of each object in it: quadratic in an array of objects.
class BoundedBuilder {
public:
    BoundedBuilder(Json &out, std::size_t most_values) : dom_(out, false), most_(most_values) {}

    const std::string &past() const { return past_; }

    bool null() { return value() && dom_.null(); }
    bool boolean(bool b) { return value() && dom_.boolean(b); }
    bool number_integer(Json::number_integer_t n) { return value() && dom_.number_integer(n); }
    bool number_unsigned(Json::number_unsigned_t n) { return value() && dom_.number_unsigned(n); }
    bool number_float(Json::number_float_t n, const std::string &s)
    {
        return value() && dom_.number_float(n, s);
    }
    bool string(std::string &s) { return value() && dom_.string(s); }
    bool binary(Json::binary_t &b) { return value() && dom_.binary(b); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(std::string &k) { return dom_.key(k); }
    bool end_object() { return leave() && dom_.end_object(); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() { return leave() && dom_.end_array(); }
    bool parse_error(std::size_t at, const std::string &token, const nlohmann::detail::exception &e)
    {
        return dom_.parse_error(at, token, e);
    }

private:
    bool value()
    {
        if (++values_ <= most_)
            return true;
        past_ = "holds more values than a manifest of its size may (" + std::to_string(most_) + ")";
        return false;
    }
    bool enter()
    {
        if (++depth_ <= kMaxManifestDepth)
            return value();
        past_ = "nests deeper than the " + std::to_string(kMaxManifestDepth) +
                " levels a manifest may have";
        return false;
    }
    bool leave()
    {
        --depth_;
        return true;
    }

    DomBuilder dom_;
    std::size_t most_, values_ = 0;
    int depth_ = 0;
    std::string past_;
};

std::size_t items_at(const Json &j, const char *key)
{
    auto it = j.is_object() ? j.find(key) : j.end();
    return j.is_object() && it != j.end() && it->is_array() ? it->size() : 0;
}

// The text of events and files (of modules, dump files, what a detail
// directory refused) that the manifest lists takes at least so many bytes.
std::size_t entries_text(const Json &manifest)
{
    std::size_t events = 0, files = 0;
    if (manifest.is_object() && manifest.contains("modules") && manifest["modules"].is_array())
        for (const Json &m : manifest["modules"]) {
            files += items_at(m, "files");
            if (m.is_object() && m.contains("events") && m["events"].is_array())
                for (const Json &e : m["events"]) {
                    ++events;
                    files += items_at(e, "dump_files") + items_at(e, "refused");
                }
        }
    return events * kMinBytesPerEvent + files * kMinBytesPerFile;
}

}  // namespace

std::string manifest_too_large(const std::string &what, std::uint64_t size)
{
    return what + " is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxManifestBytes) + " a manifest may be";
}

nlohmann::json parse_manifest(const std::string &text, const std::string &what)
{
    if (text.size() > kMaxManifestBytes)
        throw std::runtime_error(manifest_too_large(what, text.size()));
    Json j;
    // A few values more for a text too small to matter, so that it is
    // refused for what is wrong with it.
    constexpr std::size_t kFewValues = 256;
    BoundedBuilder builder(
        j, std::min(kMaxManifestValues, std::max(kFewValues, text.size() / kMinBytesPerValue)));
    // Without exceptions: a parse error's message quotes what it read.
    bool parsed = Json::sax_parse(text, &builder);
    if (!builder.past().empty())
        throw std::runtime_error(what + " " + builder.past());
    if (!parsed || j.is_discarded())
        throw std::runtime_error(what + " is not JSON");
    if (entries_text(j) > text.size())
        throw std::runtime_error(what + " lists more events and files than a manifest of " +
                                 std::to_string(text.size()) + " bytes can hold");
    return j;
}

}  // namespace ts::svc
