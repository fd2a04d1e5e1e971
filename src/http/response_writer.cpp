/*
 * Buffers a handler's answer. header_ is the editable set; committing a status copies it into
 * sent_, which Finish then adjusts and the server serializes. The call order is WriteHeader (or
 * the implicit one in Write or Finish), any number of Write calls, then Finish; Reset prepares the
 * writer for the next request.
 */
#include "http/response_writer.h"

#include <string>

#include "http/sniff.h"
#include "http/status.h"
#include "log/logger.h"

namespace http {

void ResponseWriter::WriteHeader(int status) {
  if (committed_) {
    logging::Info("http: superfluous WriteHeader call");
    return;
  }
  // A code outside three digits is replaced by 500, which is still committed.
  if (status < 100 || status > 999) {
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text = "http: invalid WriteHeader code " + std::to_string(status) + ", sending 500";
      logging::Info(text);
    }
    status = kStatusInternalServerError;
  } else if (status < 200 && status != kStatusSwitchingProtocols) {
    // An interim answer cannot be sent ahead of a buffered final one.
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text = "http: informational status " + std::to_string(status) + " not sent";
      logging::Info(text);
    }
    // This returns without committing, so a later WriteHeader, Write or Finish still sets the
    // final status.
    return;
  }
  status_ = status;
  committed_ = true;
  // The copy freezes the fields at commit time, so later edits to header_ do not reach sent_.
  sent_ = header_;
}

errors::Status ResponseWriter::Write(std::string_view data) {
  if (!committed_) WriteHeader(kStatusOK);
  if (!BodyAllowedForStatus(status_)) {
    return errors::Fail(errors::Error("http: request method or response status code does not allow body"));
  }
  body_.append(data);
  return errors::Ok();
}

void ResponseWriter::Finish() {
  if (!committed_) WriteHeader(kStatusOK);
  if (BodyAllowedForStatus(status_)) {
    // A Content-Encoding that is set but empty does not block sniffing, because only a non-empty
    // value counts.
    if (!body_.empty() && !sent_.Has("Content-Type") && sent_.Get("Content-Encoding").empty()) {
      sent_.Add("Content-Type", DetectContentType(body_));
    }
  } else {
    // A 304 keeps no Content-Type, and a status without a body keeps no framing fields.
    if (status_ == kStatusNotModified) sent_.Del("Content-Type");
    sent_.Del("Content-Length");
    sent_.Del("Transfer-Encoding");
  }
}

void ResponseWriter::Reset() {
  header_.Clear();
  sent_.Clear();
  body_.clear();
  status_ = 0;
  committed_ = false;
}

void ResponseWriter::ShrinkIfLarge(std::size_t limit) {
  if (header_.capacity() > limit) header_.ShrinkToFit();
  if (sent_.capacity() > limit) sent_.ShrinkToFit();
  if (body_.capacity() > limit) body_.shrink_to_fit();
}

}  // namespace http
