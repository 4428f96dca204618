// The text of one streamed text segment, kept once and in the form its row
// stores it: the JSON text {"content": "..."}. A reply can be tens of
// megabytes, and the relay, its row writes and SQLite would otherwise each
// hold copies of it; this way the relay holds no other, a write binds the
// stored form where it is, and the raw text is rebuilt, in place, only
// once the stream is over.
//
//   SegmentText text;
//   text.append(chunk);                    // the relay, for every chunk
//   StoredSegmentText::Loan loan(*text.stored());
//   bind(loan.json());                     // a write of the row, when it runs
//   ...
//   text.finish();                         // the segment is closed
//   std::string raw = text.take();         // every write is done
//
// Threads. append(), finish() and size() are the relay's; a write of the
// row may run on any thread meanwhile. While a write holds the stored form
// on loan, what the relay appends waits aside and joins it when the loan
// ends, so the text a statement binds never changes under it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quroui::conversation {

// The stored form of a segment's text, shared by the segment and its
// queued writes.
class StoredSegmentText {
 public:
  StoredSegmentText();

  // The stored form, lent to one write for as long as the Loan lives: the
  // compact JSON text {"content":"..."} with everything appended so far.
  // The holder may move the text out and must move it back before the
  // loan ends. One loan at a time (the writes of a row run one by one).
  class Loan {
   public:
    explicit Loan(StoredSegmentText& stored);
    ~Loan();
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;

    std::string& json() { return stored_.json_; }

   private:
    StoredSegmentText& stored_;
  };

 private:
  friend class SegmentText;

  // Appends escaped text: to the stored form, or aside while it is lent.
  void append_escaped(std::string_view text);
  // Joins what waits aside to the stored form; with `mutex_` held.
  void join_waiting();

  std::mutex mutex_;
  bool lent_ = false;  // guarded by mutex_
  // Escaped text appended while the stored form was lent; guarded by
  // mutex_.
  std::string waiting_;
  // Under mutex_ while not lent; the loan holder's while lent.
  std::string json_;
};

class SegmentText {
 public:
  // Appends a chunk of UTF-8 text. A sequence split between two chunks is
  // joined again; ill-formed bytes become U+FFFD in the stored form, as
  // base::append_json_string writes them.
  void append(std::string_view chunk);
  // Adds the bytes held back from the last chunk (an unfinished sequence)
  // as they are: nothing more will complete them.
  void finish();

  // Bytes appended so far.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The stored form the writes of the row share.
  const std::shared_ptr<StoredSegmentText>& stored() const { return stored_; }

  // The whole text, decoded from the stored form, which is left empty.
  // Only once finish() was called and no write of the row is left.
  std::string take();

 private:
  std::shared_ptr<StoredSegmentText> stored_ = std::make_shared<StoredSegmentText>();
  // The start of a sequence the last chunk did not finish.
  std::string held_;
  std::size_t size_ = 0;
};

}  // namespace quroui::conversation
