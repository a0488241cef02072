#pragma once
// The one error type. Every fault a request can meet (an identifier the guard refuses, a value
// out of bounds, a file that does not read, a session that has gone) is an Error of a Fault
// kind; the web layer turns the kind into the reply's status, and the detail into its words, in
// one place (http/app.cpp), so that the same fault answers the same way on every route. Modules
// may name a fault of their own (parsers::PdfError, storage::PathTraversalError) for callers
// that tell faults apart; each such name is an Error of a fixed kind.
#include <stdexcept>
#include <string>

namespace velmora {

enum class Fault {
  NotFound,    ///< what the request names does not exist (404)
  RefusedId,   ///< an identifier the path guard refuses (400)
  BadValue,    ///< a value the request sent is out of bounds or malformed (400)
  Unreadable,  ///< a file sent is damaged, locked or not of its kind (400)
  TooLarge,    ///< a body or file over its limit (413)
  Conflict,    ///< the data on disk does not allow it now (409)
  Cancelled,   ///< the client went or the server is stopping (503)
  Internal,    ///< a failure of ours: logged, answered 500 without detail
};

class Error : public std::runtime_error {
 public:
  /// `message` is what the log sees; `detail` the words the client is answered with
  /// (`message` when empty).
  Error(Fault fault, const std::string& message, std::string detail = {})
      : std::runtime_error(message), m_fault(fault), m_detail(detail.empty() ? message : std::move(detail)) {}
  Fault fault() const { return m_fault; }
  const std::string& detail() const { return m_detail; }
  /// Whether the request is refused (anything but a failure of ours).
  bool is_refusal() const { return m_fault != Fault::Internal; }

 private:
  Fault m_fault;
  std::string m_detail;
};

/// Throws Error(fault, message): the way code refuses a request or gives up.
[[noreturn]] inline void raise(Fault fault, const std::string& message) { throw Error(fault, message); }

}  // namespace velmora
