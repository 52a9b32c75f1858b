/*
 * Turns signals into two flags that the stream loop polls. The handler does nothing but store a
 * value, since little else is allowed inside a signal handler.
 */
#include <csignal>
#include <initializer_list>

#include "tools/game-standin/signals.h"

namespace gamestandin {
namespace {

volatile std::sig_atomic_t marked = 0;
volatile std::sig_atomic_t stopped = 0;

void onSignal(int number) {
  if (number == SIGUSR1) {
    // A flag and not a count: signals arriving before takeMark() clears it merge into one mark.
    marked = 1;
  } else {
    stopped = 1;
  }
}

}  // namespace

void catchStreamSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGUSR1, SIGTERM, SIGINT}) sigaction(number, &action, nullptr);
}

bool takeMark() {
  if (!marked) return false;
  marked = 0;
  return true;
}

bool stopRequested() { return stopped != 0; }

}  // namespace gamestandin
