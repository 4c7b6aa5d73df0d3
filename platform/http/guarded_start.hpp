// A completion token for a connection's own reads, writes and waits, whose start may fail
// for want of memory (for the operation's state). Left alone, such a failure destroys
// the waiting coroutine's handler, whose destructor posts the coroutine's unwinding; a
// post that finds no memory either throws from that destructor, which ends the process.
// Here the failed start completes the operation instead, with the failure as its error,
// posted in memory kept in advance; the coroutine goes on as after any failed read. And
// a completion is invoked on the stream's own executor, where the coroutine's
// type-erased one would take memory to dispatch it, and fail the same way.
#pragma once

#include "http/operation_storage.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <new>
#include <type_traits>
#include <utility>

namespace httpserver::detail {

// Room for the completion that a failed start posts, of any of the connection's
// operations with some to spare (one that outgrew it would take the heap again, which
// AllocationFailure.AReadThatCannotStart catches), and the last failure, for the
// connection to tell of.
struct startSpare : sizedOperationStorage<128> {
  boost::system::error_code failure;
};

// Wraps `inner`: operations started with it post their own failure to start on
// `executor`, in `spare`, which one coroutine uses for one operation at a time.
template <class Executor, class Inner>
struct guardedStart {
  Executor executor;
  startSpare* spare;
  Inner inner;
};

template <class Initiation, class Executor, class Signature>
struct guardedInitiation;

template <class Initiation, class Executor, class... Values>
struct guardedInitiation<Initiation, Executor, void(boost::system::error_code, Values...)> {
  Initiation initiation;
  Executor executor;
  startSpare* spare;

  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) {
    namespace asio = boost::asio;
    // Bound to the stream's own executor, the handler's completion is invoked in place
    // rather than dispatched through the coroutine's type-erased executor, which would
    // first wrap it in memory of its own: that executor runs on the same context.
    auto bound = asio::bind_executor(executor, std::forward<Handler>(handler));
    boost::system::error_code failure;
    try {
      std::move(initiation)(std::move(bound), std::forward<Args>(args)...);
      return;
    } catch (const std::bad_alloc&) {
      failure = asio::error::no_memory;
    } catch (const boost::system::system_error& e) {
      failure = e.code();
    }
    spare->failure = failure;
    // Asio's initiations hold the handler by reference until the operation's memory is
    // theirs: a start that failed left it here. Its completion goes through the
    // executor's queue, with nothing more to allocate.
    asio::post(executor, asio::bind_allocator(storageAllocator<void, startSpare>(*spare),
                                              asio::append(std::move(bound), failure, Values()...)));
  }
};

}  // namespace httpserver::detail

template <class Executor, class Inner, class Signature>
struct boost::asio::async_result<httpserver::detail::guardedStart<Executor, Inner>, Signature> {
  template <class Initiation, class Token, class... Args>
  static auto initiate(Initiation&& initiation, Token&& token, Args&&... args) {
    using guarded = httpserver::detail::guardedInitiation<std::decay_t<Initiation>, Executor, Signature>;
    Inner inner = token.inner;
    return boost::asio::async_initiate<Inner, Signature>(
        guarded{std::forward<Initiation>(initiation), token.executor, token.spare}, inner,
        std::forward<Args>(args)...);
  }
};
