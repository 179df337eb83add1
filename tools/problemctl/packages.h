// problemctl's commands of packages and revisions: import, revisions, revision, activate,
// delete-revision and file. Each returns the exit status, as Run does.
#pragma once

#include <ostream>

#include "tools/problemctl/args.h"
#include "tools/problemctl/calls.h"

namespace tester::problemctl {

int RunImport(const Options& options, std::ostream& out, std::ostream& err, bool terminal);
int RunRevisions(const Options& options, std::ostream& out, std::ostream& err);
int RunRevision(const Options& options, std::ostream& out, std::ostream& err);
int RunActivate(const Options& options, std::ostream& out, std::ostream& err);
int RunDeleteRevision(const Options& options, std::ostream& out, std::ostream& err);
int RunFile(const Options& options, std::ostream& out, std::ostream& err, bool terminal);
int RunSync(const Options& options, std::ostream& out, std::ostream& err, bool terminal);

// A folder as a zip archive in a temporary file (removed once the archive is open): every
// regular file below it at its relative path. A symbolic link or a special file is refused.
errors::Result<OpenFile> ZipFolder(const std::string& dir);

}  // namespace tester::problemctl
