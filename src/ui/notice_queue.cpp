#include "ui/notice_queue.h"

#include <algorithm>

namespace pulsefold {

namespace {

// The host's name and " OFFLINE" or " ONLINE", as the ring's notices read.
std::optional<std::string> StateWord(const std::string& text) {
  for (const char* word : {" OFFLINE", " ONLINE"}) {
    const std::string w = word;
    if (text.size() > w.size() && text.compare(text.size() - w.size(), w.size(), w) == 0) return w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NoticeHost(const std::string& text) {
  const std::optional<std::string> word = StateWord(text);
  if (!word) return std::nullopt;
  return text.substr(0, text.size() - word->size());
}

void NoticeQueue::Add(Color color, const std::string& text) {
  if (!waiting_.empty() && waiting_.back().color == color) {
    std::vector<std::string>& texts = waiting_.back().texts;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    return;
  }
  if (waiting_.size() == kMaxWaiting) waiting_.pop_front();
  waiting_.push_back(Showing{color, {text}});
}

std::optional<NoticeQueue::Showing> NoticeQueue::Next() {
  if (waiting_.empty()) return std::nullopt;
  Showing s = std::move(waiting_.front());
  waiting_.pop_front();
  return s;
}

std::string NoticeQueue::Text(const std::vector<std::string>& texts,
                              const std::function<bool(const std::string&)>& fits) {
  if (texts.empty()) return {};
  if (texts.size() == 1) return texts.front();
  const std::optional<std::string> word = StateWord(texts.front());
  const bool sameWord = word && std::all_of(texts.begin(), texts.end(),
                                            [&](const auto& t) { return StateWord(t) == word; });
  if (sameWord) {
    std::string names;
    for (const std::string& t : texts) {
      if (!names.empty()) names += ", ";
      names += t.substr(0, t.size() - word->size());
    }
    if (fits(names + *word)) return names + *word;
    const std::string& first = texts.front();
    return first.substr(0, first.size() - word->size()) + " and " +
           std::to_string(texts.size() - 1) + " others" + *word;
  }
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;
  if (fits(joined)) return joined;
  return texts.front() + " (+" + std::to_string(texts.size() - 1) + ")";
}

}  // namespace pulsefold
