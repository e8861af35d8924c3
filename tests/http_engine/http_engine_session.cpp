#include "http_engine_session.hpp"

#include "support/file_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tarnvik_test {

void SiteImage::Load(const std::string& path) {
    bytes_ = ReadWholeFile(path);
    ASSERT_EQ(tarnvik_open(&image_, bytes_.data(), bytes_.size(), nullptr), TARNVIK_FAULT_NONE)
        << path;
    tarnvik_http_engine_init(&engine_, &image_,
                             tarnvik_http_crc32(0, bytes_.data(), bytes_.size()));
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
        if (end == std::string::npos || stream->compare(0, 9, "HTTP/1.1 ") != 0) {
            break;
        }
        ParsedAnswer answer;
        answer.status = std::stoi(stream->substr(9, 3));
        std::size_t at = stream->find("\r\n") + 2;
        while (at < end + 2) {
            const std::size_t line_end = stream->find("\r\n", at);
            const std::string line = stream->substr(at, line_end - at);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            answer.headers[name] = value;
            at = line_end + 2;
        }
        std::size_t body = 0;
        if (!head && answer.status != 304 && answer.headers.count("content-length") != 0) {
            body = std::stoul(answer.headers["content-length"]);
        }
        if (stream->size() < end + 4 + body) {
            break;
        }
        answer.body = stream->substr(end + 4, body);
        stream->erase(0, end + 4 + body);
        answers.push_back(answer);
    }
    return answers;
}

const SiteImage& Site() {
    static const SiteImage site = [] {
        SiteImage loaded;
        loaded.Load(TARNVIK_HTTP_SITE_IMAGE);
        return loaded;
    }();
    return site;
}

ParsedAnswer OnlyAnswer(const std::string& output, bool head) {
    std::string rest = output;
    std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {head});
    EXPECT_EQ(answers.size(), 1u) << output.substr(0, 300);
    EXPECT_EQ(rest, "");
    return answers.empty() ? ParsedAnswer() : answers[0];
}

} // namespace tarnvik_test
