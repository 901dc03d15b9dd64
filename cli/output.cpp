// Event lines, the JSON form of events and the terminal progress bar.
#include "cli/output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/json.h"

namespace kestro::cli {

namespace {

// "「name」（fingerprint） addr" for a peer JSON object; the raw text when it does not parse.
std::string peer_words(std::string_view json) {
    auto v = parse_json(json);
    if (!v || !v->is_object()) return std::string(json);
    std::string out = "「" + v->text("name") + "」（" + v->text("fingerprint") + "）";
    if (!v->text("addr").empty()) out += " " + v->text("addr");
    return out;
}

std::string fingerprint_of(const std::string& device_id) {
    return device_id.size() < 8 ? device_id : device_id.substr(0, 4) + "-" + device_id.substr(4, 4);
}

void write_line(std::FILE* f, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

std::string shown(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    auto hex = [&](const char* prefix, unsigned v, int digits) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
        out += buf;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\t') {
            out += '\t';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            hex("\\x", c, 2);
        } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            hex("\\u", static_cast<unsigned char>(line[i + 1]), 4);  // C1: U+0080 to U+009F
            ++i;
        } else if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
                   static_cast<unsigned char>(line[i + 2]) >= 0xaa && static_cast<unsigned char>(line[i + 2]) <= 0xae) {
            hex("\\u", 0x2000u + static_cast<unsigned char>(line[i + 2]) - 0x80u, 4);  // U+202A to U+202E
            i += 2;
        } else if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x81 &&
                   static_cast<unsigned char>(line[i + 2]) >= 0xa6 && static_cast<unsigned char>(line[i + 2]) <= 0xa9) {
            hex("\\u", 0x2040u + static_cast<unsigned char>(line[i + 2]) - 0x80u, 4);  // U+2066 to U+2069
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string event_json_line(const Event& ev) {
    return "{\"kind\":" + std::to_string(ev.kind) + ",\"name\":" + json_quote(event_kind_name(ev.kind)) +
           ",\"value1\":" + std::to_string(ev.value1) + ",\"value2\":" + std::to_string(ev.value2) +
           ",\"text\":" + json_quote(ev.text) + ",\"detail\":" + json_quote(ev.detail) + "}";
}

std::string human_bytes(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) v /= 1024.0, ++u;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string human_duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char buf[32];
    if (seconds >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return buf;
}

std::string local_time(std::int64_t ms) {
    if (ms <= 0) return "";
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string progress_line(std::string_view name, std::int64_t done, std::int64_t total, double seconds) {
    constexpr int kWidth = 24;
    const double fraction = total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 1.0;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::string eta = rate > 0 ? human_duration(static_cast<std::int64_t>(static_cast<double>(total - done) / rate))
                               : "--:--";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
    return std::string(name) + " " + pct + " [" + bar + "] " + human_bytes(static_cast<std::int64_t>(rate)) +
           "/s 剩余 " + eta;
}

void Printer::clear_bar() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", stdout);
    bar_shown_ = false;
}

void Printer::out(std::string_view line) {
    clear_bar();
    write_line(stdout, json_ ? std::string(line) : shown(line));
}

void Printer::err(std::string_view line) {
    clear_bar();
    std::fflush(stdout);
    write_line(stderr, shown(line));
}

void Printer::event(const Event& ev) {
    if (ev.kind == KESTRO_EVENT_FILE_STARTED) {
        file_name_ = ev.text;
        file_size_ = ev.value2;
        file_start_ = std::chrono::steady_clock::now();
    }
    if (json_) {
        out(event_json_line(ev));
        return;
    }
    if (ev.kind == KESTRO_EVENT_PROGRESS) {
        if (!terminal_) return;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - file_start_).count();
        std::string line = "\r\033[K" + progress_line(shown(file_name_), ev.value1, ev.value2, secs);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        bar_shown_ = true;
        return;
    }
    std::string line = human_line(ev);
    if (line.empty()) return;
    if (ev.kind == KESTRO_EVENT_ERROR || ev.kind == KESTRO_EVENT_POLICY_REFUSED) {
        err(line);
    } else {
        out(line);
    }
}

std::string Printer::human_line(const Event& ev) const {
    switch (ev.kind) {
        case KESTRO_EVENT_LISTENING: return "正在监听：" + ev.text;
        case KESTRO_EVENT_PEER_CONNECTED: return "已连接：" + ev.text;
        case KESTRO_EVENT_SAS_CODE: return "比对码：" + ev.text;
        case KESTRO_EVENT_FILE_STARTED: return "开始：" + ev.text + "（" + human_bytes(ev.value2) + "）";
        case KESTRO_EVENT_FILE_DONE: {
            const bool instant = ev.value2 == 1;
            // A resumed file, or one partly copied from content the
            // receiver held, moved less than its size over the network.
            const bool partial = !instant && ev.text == file_name_ && ev.value1 < file_size_;
            const std::string wire = "经网络 " + human_bytes(ev.value1) + "，共 " + human_bytes(file_size_);
            if (role_ == Role::Sender) {
                if (instant) return "已发送：" + ev.text + "（秒传，对方已有相同内容）";
                return "已发送：" + ev.text + "（" + (partial ? wire : human_bytes(ev.value1)) + "）";
            }
            if (instant) return "已接收：" + ev.text + "（秒传，本机已有：" + ev.detail + "）";
            return "已接收：" + ev.text + " → " + ev.detail + (partial ? "（" + wire + "）" : "");
        }
        case KESTRO_EVENT_BATCH_DONE: return "本批完成：" + std::to_string(ev.value1) + " 个文件";
        case KESTRO_EVENT_ERROR:
        case KESTRO_EVENT_POLICY_REFUSED:
        case KESTRO_EVENT_NOTICE: return ev.text;
        case KESTRO_EVENT_PEER_FOUND: {
            auto v = parse_json(ev.text);
            if (!v) return "发现设备：" + ev.text;
            return "发现设备：「" + v->text("name") + "」（" + fingerprint_of(v->text("device_id")) + "） " +
                   v->text("addr") + " " + v->text("platform");
        }
        case KESTRO_EVENT_SCAN_ENDED: return "扫描结束";
        case KESTRO_EVENT_INCOMING_FRIEND_REQUEST: return "好友申请：" + peer_words(ev.text);
        case KESTRO_EVENT_FRIEND_ADDED: return "已成为好友：" + peer_words(ev.text);
        case KESTRO_EVENT_MESSAGE_RECEIVED: {
            auto v = parse_json(ev.text);
            if (!v) return "消息：" + ev.text;
            return "[" + local_time(v->integer("ts")) + "] 「" + v->text("name") + "」：" + v->text("content");
        }
        default: return "";  // Refresh and unknown kinds say nothing to a person
    }
}

}  // namespace kestro::cli
