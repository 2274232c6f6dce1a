#pragma once
// The concurrency layer: runtimes, channels, one-shots, cancellation, task
// sets, semaphores, the fair mutex, the learned spin before a wait, named
// threads, child processes and error chains.

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/error_chain.hpp"
#include "tovrel/exec/errors.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/process.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/semaphore.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/task_set.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/exec/time.hpp"
