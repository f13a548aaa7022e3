// The words of the control socket (wire/control.h): the key and the
// operations a client sends, the key and the types of the service's replies.
// The client and the service both spell them from here.
#pragma once

namespace ts::svc {

// {"op": ...}: what a client asks for.
inline constexpr char kOpKey[] = "op";
inline constexpr char kOpModules[] = "modules";  // the modules registered now
inline constexpr char kOpStatus[] = "status";    // who the service is, what it refused
inline constexpr char kOpCollect[] = "collect";  // a collection, with "request"
inline constexpr char kOpPlan[] = "plan";        // a dry run of a collection, with "request"
// Stop the collection this client started; from another client, the
// running collection, when it is root's or the service's own uid.
inline constexpr char kOpCancel[] = "cancel";

// {"type": ...}: what the service answers.
inline constexpr char kReplyKey[] = "type";
inline constexpr char kReplyModules[] = "modules";      // the listing, then the end
inline constexpr char kReplyStatus[] = "status";        // the service's state, then the end
inline constexpr char kReplyStarted[] = "started";      // a collection began
inline constexpr char kReplyProgress[] = "progress";    // a module's event ended
inline constexpr char kReplyWaiting[] = "waiting";      // the events sent and not ended
inline constexpr char kReplyPlan[] = "plan";            // what a collection would do
inline constexpr char kReplyDone[] = "done";            // the collection's outcome
inline constexpr char kReplyCancelled[] = "cancelled";  // another's collection, cancelled
inline constexpr char kReplyError[] = "error";          // a request that could not be served
inline constexpr char kReplyRefused[] = "refused";      // another collection is running
inline constexpr char kReplyUntrusted[] = "untrusted";  // a peer the service does not serve

}  // namespace ts::svc
