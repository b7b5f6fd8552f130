/*
 * Extracts plug-in URIs from a bundle's Turtle manifest. The file is read into memory, cut into a
 * flat token list and then walked one statement at a time. Directives update a prefix table and a
 * base as the walk meets them, so a prefix has to be declared before the names that use it.
 * Malformed text raises no error; it only yields fewer URIs.
 */
#include "engine/hosted/Lv2Manifest.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace raredazo::hosted {

namespace {

constexpr std::string_view kLv2Plugin = "http://lv2plug.in/ns/lv2core#Plugin";
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
// Upper limit of one read, 4,194,304 bytes; statements beyond it are not seen.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

enum class TokenKind { Iri, Name, Punct, Other };

struct Token {
    TokenKind kind;
    std::string text;
};

// Works in one pass, where each round either moves i forward or ends the loop. Literals keep a
// token without text, so they still take up an object's place in the statement.
std::vector<Token> Tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto isNameChar = [](char c) {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';' && c != ',' && c != '<' && c != '"' &&
               c != '[' && c != ']' && c != '(' && c != ')' && c != '#';
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '<') {
            const std::size_t end = text.find('>', i + 1);
            // An IRI without its ">" ends the scan; the tokens gathered so far are still returned.
            if (end == std::string_view::npos) break;
            tokens.push_back({TokenKind::Iri, std::string(text.substr(i + 1, end - i - 1))});
            i = end + 1;
        } else if (c == '"' || c == '\'') {
            // A literal, short or long ("""…"""), with backslash escapes.
            const bool longForm = text.substr(i, 3) == std::string_view(std::string(3, c));
            const std::string close = longForm ? std::string(3, c) : std::string(1, c);
            // A backslash skips two characters, so an escaped quote does not close the literal. A
            // backslash at the very end can push j one past the text, which the clamp below
            // absorbs.
            std::size_t j = i + close.size();
            while (j < text.size() && text.compare(j, close.size(), close) != 0) j += text[j] == '\\' ? 2 : 1;
            i = std::min(text.size(), j + close.size());
            tokens.push_back({TokenKind::Other, {}});
        } else if (c == ';' || c == ',' || c == '[' || c == ']' || c == '(' || c == ')') {
            tokens.push_back({TokenKind::Punct, std::string(1, c)});
            ++i;
        } else {
            // Takes at least one character: whatever isNameChar rejects has a branch of its own
            // above, so the scan cannot stall here.
            std::size_t j = i;
            while (j < text.size() && isNameChar(text[j])) ++j;
            std::string word(text.substr(i, j - i));
            i = j;
            // A statement's closing "." sticks to the word before it.
            const bool closes = word.size() > 1 && word.back() == '.';
            // "lv2:Plugin." becomes the name "lv2:Plugin" and a separate ".", while a dot inside a
            // word, as in "ex:amp.v2", stays part of the name.
            if (closes) word.pop_back();
            if (word == ".")
                tokens.push_back({TokenKind::Punct, "."});
            else
                tokens.push_back({TokenKind::Name, word});
            if (closes) tokens.push_back({TokenKind::Punct, "."});
        }
    }
    return tokens;
}

// A colon anywhere marks the IRI as absolute. Otherwise it is simply appended: "amp" on a base
// ending in "/eg.lv2/" gives ".../eg.lv2/amp", and an empty IRI gives the base itself.
std::string ResolveIri(const std::string& iri, std::string_view base) {
    if (iri.find(':') != std::string::npos) return iri;
    return std::string(base) + iri;
}

}  // namespace

std::vector<std::string> ParseLv2ManifestPluginUris(std::string_view turtle, std::string_view baseUri) {
    const std::vector<Token> tokens = Tokenize(turtle);
    std::map<std::string, std::string> prefixes;
    std::string base(baseUri);
    std::vector<std::string> plugins;

    // Turns a token into a full IRI, or into an empty string for literals, punctuation and unknown
    // prefixes. Callers treat empty as "no match", so an undeclared prefix drops the name instead
    // of failing.
    auto expand = [&](const Token& token) -> std::string {
        if (token.kind == TokenKind::Iri) return ResolveIri(token.text, base);
        if (token.kind != TokenKind::Name) return {};
        if (token.text == "a") return std::string(kRdfType);
        const std::size_t colon = token.text.find(':');
        if (colon == std::string::npos) return {};
        const auto prefix = prefixes.find(token.text.substr(0, colon));
        return prefix == prefixes.end() ? std::string() : prefix->second + token.text.substr(colon + 1);
    };

    std::size_t i = 0;
    while (i < tokens.size()) {
        const Token& first = tokens[i];
        if (first.kind == TokenKind::Name &&
            (first.text == "@prefix" || first.text == "PREFIX" || first.text == "@base" || first.text == "BASE")) {
            const bool isPrefix = first.text == "@prefix" || first.text == "PREFIX";
            if (isPrefix && i + 2 < tokens.size() && tokens[i + 1].kind == TokenKind::Name &&
                tokens[i + 2].kind == TokenKind::Iri) {
                std::string name = tokens[i + 1].text;
                // "lv2:" is stored as "lv2", the form that expand looks up. A bare ":" is stored
                // under the empty name, which serves names such as ":amp".
                if (!name.empty() && name.back() == ':') name.pop_back();
                prefixes[name] = ResolveIri(tokens[i + 2].text, base);
                i += 3;
            } else if (!isPrefix && i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::Iri) {
                base = ResolveIri(tokens[i + 1].text, base);
                i += 2;
            } else {
                // A malformed directive loses only its keyword; the tokens after it are read as an
                // ordinary statement.
                ++i;
            }
            // The "." is optional because the PREFIX and BASE forms are written without one.
            if (i < tokens.size() && tokens[i].kind == TokenKind::Punct && tokens[i].text == ".") ++i;
            continue;
        }

        // One statement: subject, then predicate-object lists up to ".".
        std::size_t end = i;
        // A "." inside brackets does not end the statement. The depth stops at 0, so a stray
        // closing bracket cannot hide the real end.
        int depth = 0;
        while (end < tokens.size()) {
            const Token& t = tokens[end];
            if (t.kind == TokenKind::Punct && (t.text == "[" || t.text == "("))
                ++depth;
            else if (t.kind == TokenKind::Punct && (t.text == "]" || t.text == ")"))
                depth = std::max(0, depth - 1);
            else if (t.kind == TokenKind::Punct && t.text == "." && depth == 0)
                break;
            ++end;
        }
        // A subject that opens with "[" expands to an empty string, and the loop below then skips
        // the whole statement.
        const std::string subject = expand(tokens[i]);
        bool expectPredicate = true;
        std::string predicate;
        depth = 0;
        for (std::size_t k = i + 1; k < end && !subject.empty(); ++k) {
            const Token& t = tokens[k];
            if (t.kind == TokenKind::Punct) {
                if (t.text == "[" || t.text == "(")
                    ++depth;
                else if (t.text == "]" || t.text == ")")
                    depth = std::max(0, depth - 1);
                else if (depth == 0 && t.text == ";")
                    expectPredicate = true;
                continue;
            }
            if (depth > 0) continue;
            // The first term after the subject or a ";" is the predicate, and later terms are its
            // objects. A "," changes nothing, so in "a lv2:Plugin, ex:Other" both objects are
            // tested against the same predicate.
            if (expectPredicate) {
                predicate = expand(t);
                expectPredicate = false;
            } else if (predicate == kRdfType && expand(t) == kLv2Plugin &&
                       std::find(plugins.begin(), plugins.end(), subject) == plugins.end()) {
                plugins.push_back(subject);
            }
        }
        i = end + 1;
    }
    return plugins;
}

std::vector<std::string> ListLv2ManifestPluginUris(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "manifest.ttl", std::ios::binary);
    if (!in) return {};
    std::string text(kMaxManifestBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The trailing slash makes relative IRIs land inside the bundle: "/a/./eg.lv2" gives a base
    // ending in "/a/eg.lv2/".
    std::string base = "file://" + std::filesystem::absolute(bundle).lexically_normal().string();
    if (base.back() != '/') base += '/';
    return ParseLv2ManifestPluginUris(text, base);
}

}  // namespace raredazo::hosted
