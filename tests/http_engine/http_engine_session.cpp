/*
 * Runs the engine without a socket: one type owns an image and the engine over it, the other plays
 * the transport between a test's strings and a session. Offered bytes queue in pending_, Move
 * pushes them and pulls answers into output_, and the parsing functions turn that text into
 * statuses, headers and bodies. Load initialises the engine, so it comes before cache rules and
 * connections, and the engine has to outlive each Connection on it, whose destructor ends the
 * session.
 */
#include "http_engine_session.hpp"

#include "support/file_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tarnvik_test {

void SiteImage::Load(const std::string& path, bool fileTags) {
    bytes_ = ReadWholeFile(path);
    ASSERT_EQ(tarnvik_open(&image_, bytes_.data(), bytes_.size(), nullptr), TARNVIK_FAULT_NONE)
        << path;
    const uint32_t crc = tarnvik_http_crc32(0, bytes_.data(), bytes_.size());
    tarnvik_http_engine_init(&engine_, &image_, crc);
    if (fileTags) {
        // file_count is known only once the image is open. The table is a member because the
        // engine is handed a pointer to it.
        tags_.assign(image_.file_count, 0);
        ASSERT_EQ(tarnvik_http_file_tags(&image_, tags_.data(), tags_.size()), 0);
        tarnvik_http_engine_set_image(&engine_, &image_, crc, tags_.data());
    }
}

void SiteImage::SetCacheRules(const std::vector<std::pair<std::string, std::string>>& rules) {
    ruleTexts_ = rules;
    rules_.clear();
    // Walks the member's copy by reference: the c_str() pointers kept in rules_ would dangle if
    // taken from the argument or from a loop copy.
    for (const auto& rule : ruleTexts_) {
        rules_.push_back({rule.first.c_str(), rule.second.c_str()});
    }
    ASSERT_EQ(tarnvik_http_engine_set_cache_rules(&engine_, rules_.data(), rules_.size()), 0);
}

const SiteImage& Site() {
    static const SiteImage* const site = [] {
        auto* loaded = new SiteImage; // never freed: the engine points into it
        loaded->Load(TARNVIK_HTTP_SITE_IMAGE);
        return loaded;
    }();
    return *site;
}

std::string Get(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: tarnvik.test\r\n" + headers + "\r\n";
}

Connection::Connection(tarnvik_http_engine* engine, std::size_t room, std::size_t scratch,
                       std::size_t accept)
    : engine_(engine), room_(room), scratch_(scratch), accept_(accept) {
    tarnvik_http_session_begin(&session_, engine_);
}

Connection::~Connection() {
    tarnvik_http_session_end(&session_);
}

void Connection::Offer(const std::string& bytes) {
    pending_ += bytes;
    Move();
}

void Connection::End() {
    // Waiting input goes in before the end is declared, or it would be lost to the request; the
    // second Move drains the answer that the end brings.
    Move();
    tarnvik_http_push_end(&session_);
    Move();
}

void Connection::Timeout() {
    tarnvik_http_timeout(&session_);
    Move();
}

std::string Connection::TakeOutput() {
    std::string taken;
    taken.swap(output_);
    return taken;
}

void Connection::Move() {
    const unsigned char* const image = engine_->image != nullptr ? engine_->image->base : nullptr;
    const std::size_t image_size = engine_->image != nullptr ? engine_->image->size : 0;
    bool moved = true;
    // Taking input can produce output, and draining output can make room for more input, so both
    // repeat until a round does neither. A sink that takes 0 bytes ends the loop instead of
    // spinning it.
    while (moved) {
        moved = false;
        if (!pending_.empty() && tarnvik_http_can_push(&session_)) {
            const std::size_t taken =
                tarnvik_http_push(&session_, pending_.data(), pending_.size());
            pending_.erase(0, taken);
            moved = taken > 0;
        }
        tarnvik_http_chunk chunk;
        while (tarnvik_http_pull(&session_, room_, scratch_.data(), scratch_.size(), &chunk) == 1) {
            EXPECT_GT(chunk.length, 0u);
            EXPECT_LE(chunk.length, room_);
            const std::size_t accepted =
                accept_ != 0 ? std::min(accept_, chunk.length) : chunk.length;
            const bool inImage = image != nullptr && chunk.data >= image &&
                                 chunk.data + chunk.length <= image + image_size;
            if ((chunk.flags & TARNVIK_HTTP_CHUNK_STABLE) != 0 && !inImage) {
                bodiesFromImage_ = false;
            }
            // Keeps and reports the same count, so the engine can hand out the remainder at a
            // later pull.
            output_.append(reinterpret_cast<const char*>(chunk.data), accepted);
            tarnvik_http_sent(&session_, accepted);
            moved = true;
        }
    }
}

std::vector<ParsedAnswer> ParseAnswers(std::string* stream, const std::vector<bool>& heads) {
    std::vector<ParsedAnswer> answers;
    for (bool head : heads) {
        const std::size_t end = stream->find("\r\n\r\n");
        // Breaking out leaves an unfinished answer in the stream, where the caller can see it.
        if (end == std::string::npos || stream->compare(0, 9, "HTTP/1.1 ") != 0) {
            break;
        }
        ParsedAnswer answer;
        answer.status = std::stoi(stream->substr(9, 3));
        std::size_t at = stream->find("\r\n") + 2;
        // The last header line's CRLF starts at `end`, so after it `at` is end + 2 and the loop
        // stops.
        while (at < end + 2) {
            const std::size_t line_end = stream->find("\r\n", at);
            const std::string line = stream->substr(at, line_end - at);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A header given on several lines is one list, as a client reads it.
            auto [at_name, fresh] = answer.headers.emplace(name, value);
            if (!fresh) {
                at_name->second += ", " + value;
            }
            at = line_end + 2;
        }
        std::size_t body = 0;
        if (!head && answer.status != 304 && answer.headers.count("content-length") != 0) {
            body = std::stoul(answer.headers["content-length"]);
        }
        // The 4 is the blank line's CRLF CRLF; body stays 0 when there is no Content-Length.
        if (stream->size() < end + 4 + body) {
            break;
        }
        answer.body = stream->substr(end + 4, body);
        stream->erase(0, end + 4 + body);
        answers.push_back(answer);
    }
    return answers;
}

ParsedAnswer OnlyAnswer(const std::string& output, bool head) {
    // Parses a copy, so that leftover bytes show in `rest`. With no answer the result has status
    // 0, which fails the caller's comparison instead of indexing an empty vector.
    std::string rest = output;
    std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {head});
    EXPECT_EQ(answers.size(), 1u) << output.substr(0, 300);
    EXPECT_EQ(rest, "");
    return answers.empty() ? ParsedAnswer() : answers[0];
}

} // namespace tarnvik_test
