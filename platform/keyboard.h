#pragma once
// Keyboard: "is a key waiting" and "read one key without echo".
//
// keyboard_open() puts a terminal on standard input into raw, no-echo mode; the mode is restored by
// keyboard_close(), at exit and on the stop signals (platform/signals.h), so the terminal is never left
// raw. A lone ESC is the key 27; the escape sequences of arrow and function keys are read whole (what
// follows an ESC within a few tens of milliseconds) and ignored. When standard input is no terminal, keys
// are the bytes read from it; at its end no key is ever waiting and read_key() returns kKeyEnd at once.
// On Windows a console gives its key presses that carry a character (arrow and function keys, key releases
// and other input records are dropped, so a wait for a key wakes only for input); input that is no console
// gives every byte as a key.
namespace platform {

constexpr int kKeyEsc = 27;
constexpr int kKeyEnd = -1;          // end of input or a read error
constexpr int kKeyInterrupted = -2;  // a stop signal arrived while read_key() waited

// Also forgets a remembered end of input and any key fetched ahead, so reading starts afresh.
void keyboard_open();
void keyboard_close();
// True when a key can be read without waiting (escape sequences are consumed here and do not count).
bool key_waiting();
// Waits for one key and returns it (0 to 255), kKeyEnd or kKeyInterrupted.
// Keyboard calls hold one lock; a read_key() that waits holds it until its key arrives.
int read_key();
// Drops the keys typed before now, so that only a key pressed after a question answers it: on a terminal
// (Windows: a console) its pending input and any key fetched ahead. Input that is no terminal (a pipe, a
// file) is left as it is: there the keys were meant as answers.
void discard_typed_ahead();

}  // namespace platform
