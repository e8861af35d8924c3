// SPDX-License-Identifier: MIT
#include "stage/option_rules.hpp"

#include <tarnvik/cache_rules.h>

#include <regex>

namespace tarnvik {
namespace stage {
namespace {

struct OptionRule {
    const char* option;
    const char* kind; // "must", "never" or "requires"
    const char* pattern;
    const char* message;
};

const OptionRule kRules[] = {
#include "option_rules.inc"
};

// The names that cannot name an image: keywords, and the C library's and POSIX's own symbols.
const char* const kRefusedNames[] = {
#include "refused_names.inc"
};

std::string WithValue(std::string message, const std::string& value) {
    const std::string placeholder = "@VALUE@";
    for (std::size_t at = message.find(placeholder); at != std::string::npos;
         at = message.find(placeholder, at + value.size())) {
        message.replace(at, placeholder.size(), value);
    }
    return message;
}

std::string RefusedNameProblem(const std::string& name) {
    for (const char* refused : kRefusedNames) {
        const std::string entry = refused;
        const std::size_t space = entry.find(' ');
        if (entry.compare(space + 1, std::string::npos, name) != 0) {
            continue;
        }
        if (entry.compare(0, space, "keyword") == 0) {
            return "the name is a keyword of C or C++ and cannot name a symbol";
        }
        return "the name " + name +
               " is a function or object of the C library, which the image's symbol would "
               "replace in the program: choose another name";
    }
    return "";
}

} // namespace

std::string OptionProblem(const std::string& option, const std::string& value) {
    for (const OptionRule& rule : kRules) {
        const std::string kind = rule.kind;
        if (option != rule.option || kind == "requires") {
            continue;
        }
        // CMake's MATCHES finds the pattern anywhere in the value, as regex_search does.
        const bool found = std::regex_search(value, std::regex(rule.pattern));
        if (found != (kind == "must")) {
            return WithValue(rule.message, value);
        }
    }
    if (option == "CACHE") {
        // The value goes into an answer's head: checked by the rule serve and the engine share.
        const std::string rule = value.substr(value.find('=') + 1);
        const char* problem = tarnvik_cache_value_problem(rule.data(), rule.size());
        return problem != nullptr ? "CACHE '" + value + "': " + problem : "";
    }
    return option == "NAME" ? RefusedNameProblem(value) : "";
}

std::string RequirementProblem(const std::set<std::string>& given) {
    for (const OptionRule& rule : kRules) {
        if (std::string(rule.kind) == "requires" && given.count(rule.option) != 0 &&
            given.count(rule.pattern) == 0) {
            return rule.message;
        }
    }
    return "";
}

} // namespace stage
} // namespace tarnvik
