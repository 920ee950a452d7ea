// The client session: starting the client, reading its replies, changing
// and creating the remote directory, and fetching one file.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"

namespace qavx {

// Starts the fileref's client with the command line in the FFCB's command
// buffer, waits until it is ready and moves it into the remote directory.
// An earlier session of the fileref is ended first.
Status connect_to_server(Ffcb& f, host::Context* ctx);

// Waits for the reply to the command just written. 0 when the reply is
// complete (batch mode: when the client's output has ended), 1 when a
// failure was reported by message, else the status of a pipe read.
Status parsestdout(Ffcb& f);

// Moves the client into the fileref's remote directory (created under NEW).
Status docd(Ffcb& f);

// Has the client fetch `remote_name` into `staging_path`.
Status getfile(Ffcb& f);

// Lists the remote directory (or the names matching an MGET pattern or the
// LSFILE text) into the FFCB's name list. 0, or 0x80000805 with the text attached.
Status dols(Ffcb& f);

// Fetches the next name of the list into the staging file: 0, 0x801 when the
// list is used up, 0x102d when this file could not be fetched (the cursor has
// moved past it), or 0x80000805 with the text attached.
Status mget_next_file(Ffcb& f);

// The directory the fileref's client session is in after its start: CD,
// else the DIR path, else the path's directory part (empty for none).
std::string_view session_directory(const FilerefRecord& rec);

// True when an open must start the client: none since the assign, or the
// last one has gone (its output ended or a write to it failed).
bool needs_client(const FilerefRecord& rec);

}  // namespace qavx
