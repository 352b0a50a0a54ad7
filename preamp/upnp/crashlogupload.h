// Saves the running application's logs on flash and hands them to the upload
// script, on request of the Python application.
//
// An upload copies the log folder /tmp/amp-logs into a new folder of
// /writeable/crashes (making room there first, oldest entries out), flushes
// the file systems and runs
//
//   python upload_dir_to_s3.py <serial> <crashes folder> <new folder> preamp
//
// in the working directory, one value per argument and without a shell, when
// the new folder is there (a save that failed makes none: the script is then
// not run, and the log says so). The
// new folder is named after the local time, as "2017-03-05_14.02.09_crash";
// a second upload in the same second gets "2017-03-05_14.02.09_2_crash" and
// so on, so two uploads never share a folder.
//
// Uploads read no object: each runs on a thread of its own, and uploads of
// the process take turns, each from its save to the script's end (up to its
// deadline of 30 minutes), so that no save cuts another short and no
// eviction removes a folder while it is uploaded.
#pragma once

#include <ctime>
#include <string>

#include "common/move_dir_contents.h"

namespace amp {

// Starts an upload on a detached thread and returns at once. Throws
// boost::thread_resource_error when the thread cannot be created.
void StartLogFilesUpload();

// One upload, in the calling thread. An exception that leaves one of its
// steps is reported as the end of the thread "uploadLogFilesThread"; nothing
// is thrown. `space` answers the copy's free-space questions.
void UploadLogFilesThread();
void UploadLogFilesThread(const SpaceQuery& space);

}  // namespace amp
