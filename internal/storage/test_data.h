// The test data of problems in PostgreSQL: a row of problem_test_data per problem (its size)
// and its bytes in rows of problem_test_chunks, numbered from 0. A creation writes rows of
// kStoredRowBytes (the last one shorter) with one COPY in binary format; rows written by
// earlier versions hold up to models::kTestDataChunkBytes. A download reads as many rows per
// statement as fit a piece of models::kTestDataChunkBytes.
//
// A draft writes its pieces inside its own transaction, which also inserts the problem when
// it commits: a creation that fails, or a process that dies, leaves nothing behind once the
// server has rolled the transaction back. For the storage package only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/lib/logging/logging.h"
#include "internal/models/problem_details.h"
#include "internal/services/problem_storage.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/pg/share.h"
#include "internal/transport/problem_service.h"

namespace tester::storage {

// Bytes of test data per stored row: with its header a row fills one 8 KiB page up to the
// table's toast_tuple_target (8160), so that it stays in the table as it is, never split
// into TOAST pieces (which cost an index entry and a log record per 2 KB).
inline constexpr std::size_t kStoredRowBytes = 8120;

// A draft whose transaction begins on db with its first bytes (or at the commit), so that a
// creation holds no connection before it stores anything. log, if given, outlives the draft
// and hears of a COMMIT whose outcome is unknown (see ProblemStorage).
std::unique_ptr<services::ProblemDraft> NewProblemDraft(std::shared_ptr<pg::Pool> db,
                                                        const logging::Logger* log = nullptr);

// The reader of test data row dataId of size bytes; each piece is one statement on the pool,
// run while it holds a place of share (which outlives the reader; null: no bound). The
// piece asked for waits for a place within its context; the pieces read ahead are read only
// when a place is free at once.
std::unique_ptr<transport::TestDataReader> NewTestDataReader(std::shared_ptr<pg::Pool> db,
                                                             pg::Share* share,
                                                             std::int32_t problemId,
                                                             std::int64_t dataId,
                                                             std::int64_t size);

// The reader of stored file fileId (rows of file_chunks) of size bytes, from offset on; as
// NewTestDataReader otherwise.
std::unique_ptr<transport::TestDataReader> NewFileReader(std::shared_ptr<pg::Pool> db,
                                                         pg::Share* share, std::int64_t fileId,
                                                         const std::string& sha256,
                                                         std::int64_t size, std::int64_t offset);

}  // namespace tester::storage
