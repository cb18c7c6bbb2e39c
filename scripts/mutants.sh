#!/usr/bin/env bash
# Puts one small fault at a time into a scratch copy of the source tree, rebuilds it (Release)
# and runs the default suite; prints every fault the suite did not catch. Not part of CI: one
# build per fault. Usage: bash scripts/mutants.sh [name-filter]   (JOBS=8 by default)
#
# Each fault is one or more literal replacements "file|old|new" sharing a name; a fault whose
# text is no longer in the tree is reported as stale, so that the list is kept in step.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-8}
filter=${1:-}
scratch=$(mktemp -d /tmp/varnu-mutants.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# name|file|old text|new text (one line per replacement; every occurrence is replaced)
read -r -d '' FAULTS <<'EOF' || true
walk-salvage-never-mends|src/archive/archive_salvage.cpp|            found = r == HeaderRead::Ok \|\|\n                    sound_header_at(in, mender, pos, true, step.entry, step.mended_bits, path);|            found = r == HeaderRead::Ok;
walk-cut-entry-not-noticed|src/archive/archive_salvage.cpp|    return step.entry.stored_size > room;|    return false;
walk-pipe-skip-unchecked|src/archive/archive_salvage.cpp|    if (!in.seekable && pos != in.at) {|    if (false) {
walk-reader-never-seeks-back|src/archive/archive_salvage.cpp|    if (offset != in.at) {|    if (offset > in.at \|\| in.at == WALK_SIZE_UNKNOWN) {
walk-extract-always-strict|src/ops/extract.cpp|    const bool salvaged = file_size != ARCHIVE_SIZE_UNKNOWN &&|    const bool salvaged = false &&
walk-extract-lines-dropped|src/ops/extract.cpp|        walk_lines_ += lines;|
walk-extract-damaged-path-kept|src/ops/extract.cpp|            entry.path = name;|
walk-extract-never-heals|src/ops/extract.cpp|    if (file_size != ARCHIVE_SIZE_UNKNOWN)\n        healing = heal_for_reading|    if (false)\n        healing = heal_for_reading
walk-record-tested-on-healed-bytes|src/ops/extract.cpp|std::FILE* const record_file = healed.source ? healed.source.get() : archive.get();|std::FILE* const record_file = archive.get();
walk-heal-line-missing|src/ops/record_ops.cpp|    std::printf("%s", heal_report_message(report, cut).c_str());|
walk-views-stop-status-0|src/ops/views.cpp|            status_ = EXIT_CORRUPT;\n        }\n        print_summary();|        }\n        print_summary();
walk-views-no-hint|src/ops/views.cpp|            if (room_for_more_)\n|            if (room_for_more_ && false)\n
options-crc16-zero-message-lost|src/ops/mode_common.cpp|if (stored_crc16 != 0) {|if (true) {
options-equals-value-shifted|src/cli/options.cpp|if (*rest == '=') value = rest + 1;|if (*rest == '=') value = rest + 2;
options-joined-value-shifted|src/cli/options.cpp|if (*rest != '\0') value = rest;|if (*rest != '\0') value = rest + 1;
options-level-digit-any-suffix|src/cli/options.cpp|std::isdigit(static_cast<unsigned char>(rest[0])) && rest[1] == '\0';|std::isdigit(static_cast<unsigned char>(rest[0]));
options-o-takes-one-input|src/cli/options.cpp|call.nrest = options.output_given ? n : 1;|call.nrest = 1;
options-unexamined-not-counted|src/ops/inputs.cpp|skipped = unexamined + drop_unusable(|skipped = drop_unusable(
options-excluded-directory-walked|src/ops/inputs.cpp|        if (path_excluded(stored.c_str(), rules.excludes)) continue;\n|
options-clash-accepted|src/ops/inputs.cpp|if (!first) {|if (false) {
options-exclude-components-ignored|src/ops/selectors.cpp|if (fnmatch(pattern, path.substr(start, slash - start).c_str(), 0) == 0) return true;|if (false) return true;
options-views-ignore-excludes|src/ops/views.cpp|!filter_excludes(settings_.date_filter, entry.path.c_str());|true;
options-extract-ignores-excludes|src/ops/extract.cpp|!filter_excludes(settings_.date_filter, entry.path.c_str());|true;
options-refused-overwrite-exits-0|src/ops/create.cpp|!confirm_overwrite(output.c_str(), policy)) return EXIT_USAGE;|!confirm_overwrite(output.c_str(), policy)) return EXIT_OK;
options-readers-take-no-lock|src/cli/cli.cpp|hold_archive_for_reading(call.archive, held)|hold_archive_for_reading("-", held)
options-readers-lock-exclusively|src/ops/mode_common.cpp|lock_archive(file.get(), path, false)|lock_archive(file.get(), path, true)
options-new-archive-owner-only|src/ops/create.cpp|TEMP_SUFFIX_LENGTH, 0666,|TEMP_SUFFIX_LENGTH, 0600,
stored-blob-offsets-swapped|src/archive/archive_layout.h|ENTRY_OFF_STORED_SIZE = 14;|ENTRY_OFF_STORED_SIZE = 22;
stored-blob-offsets-swapped|src/archive/archive_layout.h|ENTRY_OFF_BLOB_SIZE = 22;|ENTRY_OFF_BLOB_SIZE = 14;
create-forced-level-6-t-8|src/cli/cli.cpp|create_archive(call.rest, call.nrest, call.target, o.level, o.ecc,|create_archive(call.rest, call.nrest, call.target, 6, EccChoice{8, nullptr},
create-mtime-0|src/ops/inputs.cpp|0, st.mode, st.mtime, st.size,|0, st.mode, 0, st.size,
create-mode-0644|src/ops/inputs.cpp|0, st.mode, st.mtime, st.size,|0, 0644, st.mtime, st.size,
append-ignores-level-and-ecc|src/cli/cli.cpp|run_append(call.archive, call.rest, call.nrest, o.level, o.ecc,|run_append(call.archive, call.rest, call.nrest, 6, EccChoice{},
repair-level-always-3|src/cli/cli.cpp|.level_cap = o.repair_level,|.level_cap = 3,
legacy-capped-at-level-0|src/repair/repair_recover.cpp|    r.level_cap = limits.level_cap;|    r.level_cap = entry.rs_level > 0 ? 0 : limits.level_cap;
directory-without-owner-bits|src/platform/output_tree.cpp|mode \| OWNER_ALL, created|mode, created
mtime-offset-off-by-one|src/archive/archive_layout.h|ENTRY_OFF_MTIME = 66;|ENTRY_OFF_MTIME = 67;
crc16-polynomial|src/payload/checksum.cpp|(value << 1) ^ 0x1021|(value << 1) ^ 0x1023
level-bound-off-by-one|src/archive/archive_layout.h|MAX_LEVEL = 9;|MAX_LEVEL = 10;
code-choice-bound|src/bch/bch_catalogue.cpp|BCH_CATALOGUE[id - 1].n >= need)|BCH_CATALOGUE[id - 1].n > need)
path-length-bound|src/archive/archive_format.cpp|if (n == 0 \|\| n > MAX_STORED_PATH) return -1;|if (n == 0 \|\| n >= MAX_STORED_PATH) return -1;
header-crc-not-checked|src/archive/archive_format.cpp|if (!entry_header_crc_ok(bytes, format)) return -1;|
sha256-not-checked|src/payload/entry.cpp|if (std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) != 0) {|if (false) {
damaged-data-status-2|src/ops/extract.cpp|printable(entry.path).c_str());\n        raise(EXIT_CORRUPT);|printable(entry.path).c_str());\n        raise(EXIT_IO);
dateend-exclusive|src/ops/selectors.cpp|mtime > filter->end) return false;|mtime >= filter->end) return false;
selector-prefix-without-slash|src/ops/selectors.cpp|return next == '\0' \|\| next == '/';|return true;
e-level-5-is-t-8|src/bch/bch_catalogue.cpp|{0, 1, 2, 4, 8, 16, 32, 32};|{0, 1, 2, 4, 8, 8, 32, 32};
y-means-never|src/cli/options.cpp|set<&Options::overwrite, OVERWRITE_FORCE>},|set<&Options::overwrite, OVERWRITE_NEVER>},
rs-level-3-is-20-symbols|src/legacy/rs.cpp|NSYM[] = {0, 8, 16, 24, 32};|NSYM[] = {0, 8, 16, 20, 32};
setid-bits-kept|src/platform/output_tree.cpp|if (!policy.same_permissions) mode &= ~SET_ID_BITS;|
directory-mtime-not-set|src/platform/output_tree.cpp|if (dir.set_mtime) set_times(fd, dir.mtime);|
repair-totals-skip-l1|src/repair/repair_driver.cpp|counters.recovered_at[0], counters.recovered_at[1],|counters.recovered_at[0], counters.recovered_at[0],
bch-locator-degree-above-t|src/bch/bch_decode.cpp|if (L <= 0 \|\| L > code.t) return -1;\n    if (locator_hopeless|if (L <= 0 \|\| L > code.t + 1) return -1;\n    if (locator_hopeless
corrected-note-dropped|src/ops/extract.cpp|corrected != 0 ? " (BCH corrected bit errors)" : "";|"";
formats-path-nul-allowed|src/archive/archive_format.cpp|if (e.path.empty() \|\| e.path.find('\0') != std::string::npos) return false;|if (e.path.empty()) return false;
formats-rs-level-unchecked|src/archive/archive_format.cpp|if (e.level > MAX_LEVEL \|\| entry_rs_level(e) > format.max_rs_level) return false;|if (e.level > MAX_LEVEL) return false;
formats-id-without-flag-allowed|src/archive/archive_format.cpp|return !format.bch_id_zero_without_flag \|\| id == 0;|return true;
formats-file-named-as-directory|src/archive/archive_format.cpp|if ((e.flags & ENTRY_FLAG_DIRECTORY) == 0 && names_a_directory(e.path)) return false;|
formats-unknown-code-allowed|src/archive/archive_format.cpp|if (e.flags & ENTRY_FLAG_BCH) return bch_find_by_id(id) != nullptr;|if (e.flags & ENTRY_FLAG_BCH) return true;
statuses-stdout-not-flushed-before-errors|src/runtime/runtime.cpp|    std::fflush(stdout);\n    if (n >= 0|    if (n >= 0
statuses-size-mismatch-reported-as-corrupt|src/ops/extract.cpp|if (done.decoded == 1) {|if (false) {
statuses-lying-member-size-is-corrupt|src/payload/entry.cpp|? other_size(data_size)|? -1
statuses-stored-size-mismatch-ignores-digest|src/payload/entry.cpp|SHA256_DIGEST_SIZE) == 0 ? other_size(blob_len)|SHA256_DIGEST_SIZE) != 2 ? other_size(blob_len)
statuses-repair-mismatch-not-flagged|src/repair/repair_recover.cpp|stats.size_mismatch = verdict == 1 ? 1 : 0;|stats.size_mismatch = 0;
statuses-repair-mismatch-written|src/repair/repair_driver.cpp|if (stats.size_mismatch) {|if (false) {
statuses-v4-header-not-named|src/repair/repair_driver.cpp|== -2 && version == 4;|== -2 && version == 6;
statuses-appending-output-written-in-place|src/platform/fs.cpp|(flags & O_APPEND) == 0 && |
statuses-man-page-uncompressed|CMakeLists.txt|install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnu.1.gz DESTINATION|install(FILES doc/varnu.1 DESTINATION
statuses-no-copyright-file|CMakeLists.txt|install(FILES doc/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz|install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
formats-rs-empty-inner-any-size|src/legacy/legacy_format.cpp|if (inner_len == 0) return stored_len == 0;|if (inner_len == 0) return true;
formats-rs-damage-taken-as-sound|src/legacy/legacy_format.cpp|        corrected = 0;\n        return -2;|        return 0;
links-symlinks-followed|src/ops/inputs.cpp|(rules.links ? path_lstat(child.c_str(), st) : path_stat(child.c_str(), st))|path_stat(child.c_str(), st)
links-hard-links-not-marked|src/ops/inputs.cpp|if (rules.links) mark_hard_links(list);|
links-flag-not-written|src/ops/create.cpp|entry.flags = static_cast<uint8_t>((encoded.code_used ? ENTRY_FLAG_BCH : 0) \| kind);|entry.flags = static_cast<uint8_t>((encoded.code_used ? ENTRY_FLAG_BCH : 0) \| (kind & 0));
links-hard-link-to-any-file|src/platform/output_tree.cpp|(!S_ISREG(st.st_mode) \|\| tree.written.count(|(!S_ISREG(st.st_mode) && tree.written.count(
links-dotdot-target-allowed|src/platform/output_tree.cpp|std::find(parts.begin(), parts.end(), "..") != parts.end()|false
links-symlink-mtime-not-set|src/platform/output_tree.cpp|if (!hard && set_mtime) set_times(-1, mtime, file.dir_fd, file.temp);|
links-views-without-target|src/ops/views.cpp|return printable(entry.path) + " -> " + printable(target);|return printable(entry.path);
links-repair-writes-files|src/repair/repair_driver.cpp|    how.link_target = link != 0 ? &target : nullptr;|    how.link_target = nullptr;
links-sparse-zeros-written|src/platform/output_tree.cpp|if (all_zero(p, piece)) {|if (false) {
links-sparse-length-not-settled|src/platform/output_tree.cpp|if (file.length >= file.offset) return 0;|return 0;
links-stdout-lines-on-stdout|src/cli/cli.cpp|if ((o.mode == MODE_COMPRESS \|\| o.mode == MODE_DECOMPRESS) && call.target &&|if (o.mode == MODE_COMPRESS && call.target &&
links-stdout-stream-unverified|src/ops/extract.cpp|EntryContentSink sink; // only a file of the tree takes the content as it is verified|EntryContentSink sink = target_ != ContentTarget::Stdout ? EntryContentSink() : EntryContentSink([](const uint8_t* data, uint64_t n) { std::fwrite(data, 1, n, stdout); });
formats-path-check-not-written|src/archive/archive_format.cpp|bytes[ENTRY_OFF_FLAGS] = entry.flags \| ENTRY_FLAG_PATH_CHECK;|bytes[ENTRY_OFF_FLAGS] = entry.flags;
formats-path-check-not-verified|src/archive/archive_format.cpp|    return entry_path_check_ok(e);\n}|    return true;\n}
formats-path-mend-beyond-its-reach|src/archive/archive_format.cpp|if (e.path.size() > MAX_MENDABLE_PATH) return -1;|
formats-mode-zero-is-default|src/archive/archive_format.h|return entry_has_path_check(entry) \|\| entry.mode != 0;|return entry.mode != 0;
formats-damaged-path-keeps-its-name|src/repair/repair_driver.cpp|            renamed.entry.path = salvage_damaged_path_name(walk, step.offset);|            renamed.entry.path = step.entry.path + salvage_damaged_path_name(walk, step.offset).substr(0, 0);
formats-damaged-path-status-0|src/repair/repair_driver.cpp|        if (step.kind != SalvageKind::Entry \|\| entry_path == nullptr)\n            raise_status(status, EXIT_CORRUPT);|        if (step.kind != SalvageKind::Entry)\n            raise_status(status, EXIT_CORRUPT);
members-slice-four-dictionaries|src/payload/compress.cpp|return 2 * static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]);|return 4 * static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]);
members-walk-keeps-last-data-size|src/payload/compress.cpp|total += data_size;|total = data_size;
members-sum-may-fall-short|src/payload/entry.cpp|if (limited && data_size != max_content)|if (limited && data_size > max_content)
members-no-one-decoder-for-large-data|src/payload/entry_stream.cpp|if (data_size > slice_)|if (false)
members-stream-slices-of-a-piece|src/payload/encode_stream.cpp|const uint64_t slice = compress ? compress_slice_bytes(in.level) : STREAM_PIECE_BYTES;|const uint64_t slice = STREAM_PIECE_BYTES;
members-stage-newest-first|src/runtime/work_pool.cpp|task = std::move(tasks_.front());\n            tasks_.pop_front();|task = std::move(tasks_.back());\n            tasks_.pop_back();
members-stage-runs-after-failure|src/runtime/work_pool.cpp|if (error_) continue; // a task has failed: the rest are dropped|
members-lz-finish-ignores-errno|src/payload/compress.cpp|if (ops.finished_ok()) return ops.finished_with_error() ? -1 : 0;|if (ops.finished_ok()) return 0;
members-drain-limit-probe-ignored|src/payload/compress.cpp|return got == 0 ? 0 : -1;|return 0;
members-changed-same-second-unseen|src/ops/create.cpp|before.mtime != seen.mtime \|\| before.mtime_nsec != seen.mtime_nsec \|\||before.mtime != seen.mtime \|\|
members-changed-status-0|src/ops/create.cpp|return skipped_ > 0 \|\| changed_ > 0 ? EXIT_IO : EXIT_OK;|return skipped_ > 0 ? EXIT_IO : EXIT_OK;
members-changed-not-named|src/ops/create.cpp|if (encoded.changed) report_changed(item, totals, report);|
cores-stream-crc16-unchecked|src/payload/entry_stream.cpp|return crc_ == crc16 && std::memcmp(digest, sha256, SHA256_DIGEST_SIZE) == 0;|(void)crc16;\n        return std::memcmp(digest, sha256, SHA256_DIGEST_SIZE) == 0;
cores-stream-digest-unchecked|src/payload/entry_stream.cpp|return crc_ == crc16 && std::memcmp(digest, sha256, SHA256_DIGEST_SIZE) == 0;|(void)sha256;\n        return crc_ == crc16;
cores-stream-content-not-written|src/payload/entry_stream.cpp|if (!io_.write) return;|return;
cores-stream-short-content-accepted|src/payload/entry_stream.cpp|in_.expected_sha256) && sized ? 0 : -1;|in_.expected_sha256) && (sized \|\| true) ? 0 : -1;
cores-shelf-limit-ignored|src/payload/compress.cpp|return !free_.empty() \|\| made_ < limit_;|return true;
cores-slice-read-one-byte-late|src/ops/create.cpp|for (uint64_t at = index * slice;;) {|for (uint64_t at = index * slice + 1;;) {
cores-slice-reads-past-its-end|src/ops/create.cpp|if (!last \|\| got < slice) break;|if (got < slice) break;
cores-settle-keeps-larger-members|src/payload/encode_stream.cpp|if (in.level == 0 \|\| pass.blob_len < pass.content_len) return STREAM_DONE;|if (true) return STREAM_DONE;
cores-first-pass-ignored|src/ops/create.cpp|ways_[u] == UnitWay::Sliced ? &first : nullptr);|nullptr);
cores-c-stage-turn-queued|src/runtime/work_pool.cpp|    pool_.run([this] { drain(); }, JobOrder::First);|    pool_.run([this] { drain(); });
cores-c-first-jobs-taken-last|src/runtime/work_pool.cpp|& from = first_.empty() ? queue_ : first_;|& from = queue_.empty() ? first_ : queue_;
cores-c-ordered-jobs-always-queued|src/runtime/work_pool.h|            },\n            order_);|            });
cores-c-changed-file-not-counted|src/ops/create.cpp|    ++totals.changed;|    (void)totals;
cores-c-group-stored-not-totalled|src/ops/create.cpp|    totals.stored += stored;\n|
cores-c-large-file-encoded-whole|src/ops/create.cpp|            ways_[u] = UnitWay::Streamed;\n|
rebuild-partial-drops-tail|src/platform/output_tree.cpp|    return at < how.length ? output_file_write(file, how.data + at, how.length - at) : 0;|    return at < how.length && how.holes == nullptr ? output_file_write(file, how.data + at, how.length - at) : 0;
rebuild-search-oom-ends-run|src/repair/repair_driver.cpp|std::snprintf(job.stats.stage, sizeof job.stats.stage, "memory");|throw;
rebuild-stored-oom-ends-run|src/repair/repair_driver.cpp|            pipeline_drain(line, tree, run, counters, status);\n        }\n    }\n    return false;|            pipeline_drain(line, tree, run, counters, status);\n        }\n    }\n    throw std::bad_alloc();
rebuild-replaces-the-link|src/repair/repair_heal.cpp|    if (path_follow_links(path, target) != 0) return -1;|    target = path;
rebuild-never-asks|src/cli/cli.cpp|confirm_rebuild_output(call.archive, rebuild, o.overwrite, write)|confirm_rebuild_output(call.archive, rebuild, OVERWRITE_FORCE, write)
rebuild-takes-a-foreign-file|src/ops/mode_common.cpp|    if (is_foreign_file(path)) {|    if (false) {
rebuild-keeps-the-damaged-record|src/archive/archive_heal.cpp|report.vouched = archive_vouches_for_damage(image, layout, table, damage);|report.vouched = report.left == 0 && report.unknown == 0;
rebuild-vouches-for-paths|src/archive/archive_scan.cpp|        if (disproved(pos + ENTRY_HEADER_SIZE, begin)) return false;|        if (disproved(begin, begin)) return false;
rebuild-vouches-for-corrected-codewords|src/archive/archive_scan.cpp|                corrected != 0)|                corrected < 0)
rebuild-heal-counts-bch-twice|src/archive/archive_heal.cpp|        report.by_bch += by_bch;|        report.by_bch += by_bch + (by_bch > 0);
rebuild-overlay-not-read|src/recovery/recovery_record.cpp|    const auto changed = image.changed.find(i);|    const auto changed = image.changed.end();
writer-never-asks|src/platform/output_tree.cpp|if (file.exists && how.replace && !how.replace()) {|if (false) {
writer-no-second-try|src/platform/output_tree.cpp|const bool retry = how.retry && how.retry();|const bool retry = false;
writer-holes-filled|src/platform/output_tree.cpp|output_file_skip(file, end - begin) != 0)|output_file_write(file, how.data + begin, end - begin) != 0)
writer-default-mode-0666|src/platform/output_tree.h|return given ? stored_mode & 07777u : fallback;|return given ? stored_mode & 07777u : (fallback \| 0022u);
writer-stream-error-dropped|src/platform/output_tree.cpp|error = file.error;\n        return error == 0 ? OUTPUT_WRITTEN : OUTPUT_FAILED;|error = 0;\n        return OUTPUT_WRITTEN;
writer-root-never-missing|src/platform/output_tree.cpp|DEFAULT_DIR_MODE) != 0) return errno == ENOTDIR ? -1 : -2;|DEFAULT_DIR_MODE) != 0) return -1;
writer-extract-directory-status-0|src/ops/extract.cpp|printable(out_dir_ + "/" + entry.path).c_str(), error_text(error));\n                raise(EXIT_IO);|printable(out_dir_ + "/" + entry.path).c_str(), error_text(error));
writer-repair-directory-status-0|src/repair/repair_driver.cpp|        return EXIT_IO;\n    }\n    return EXIT_OK;|        return EXIT_OK;\n    }\n    return EXIT_OK;
levels-no-pairing-during-l1|src/repair/repair_recover.cpp|{1, run_level1, l3_cross}|{1, run_level1, false ? l3_cross : nullptr}
levels-pairing-level-lost|src/repair/repair_recover.cpp|outcome = LevelOutcome{LevelEnd::Accepted, PAIRING_LEVEL};|outcome = LevelOutcome{LevelEnd::Accepted, 0};
levels-kept-step-ignores-cap|src/repair/repair_recover.cpp|const PairStep pair = in.level_cap >= PAIRING_LEVEL ? row.pair : nullptr;|const PairStep pair = row.pair;
levels-pairing-skipped|src/repair/repair_recover.cpp|const LevelEnd paired = pair(in, st, st.sweep);|const LevelEnd paired = LevelEnd::Done;
levels-resumed-trials-not-carried|src/repair/repair_recover.cpp|    chase_count(stats.trials[1], chase.trials);|    if (fresh) chase_count(stats.trials[1], chase.trials);
levels-sweep-stop-ignored|src/repair/repair_recover.cpp|        trial.kept = trial.set.count - 1;\n        return true;|        trial.kept = trial.set.count - 1;\n        return false;
levels-cursor-candidates-forgotten|src/repair/chase_search.cpp|        run.found = cursor->found;|        run.found = 0;
levels-cursor-sweep-restarts|src/repair/chase_search.cpp|const uint64_t from = cursor != nullptr ? cursor->next_position : 0;|const uint64_t from = 0;
levels-ahead-piece-trials-lost|src/repair/chase_search.cpp|    ahead.trials += piece.counts.trials;|    ahead.trials += 0;
levels-ahead-rest-not-rebased|src/repair/chase_search.cpp|kept.trials = counts.trials - at.trials;|kept.trials = counts.trials;
levels-ahead-end-skipped|src/repair/chase_search.cpp|            from = ahead.end;|            from = ahead.end + 1;
levels-cursor-due-check-dropped|src/repair/chase_search.cpp|if (cursor->check_due && run.past_deadline()) run.stats->budget_hit = 1;|if (false) run.stats->budget_hit = 1;
levels-decoded-words-skipped|src/repair/repair_recover.cpp|if (end == LevelEnd::Done && st.phase == EntryPhase::WholeFailure) {|if (false) {
levels-erased-stored-too|src/repair/repair_recover.cpp|if (in.compressed == 0) return false;|
levels-erased-bound-off-by-one|src/repair/repair_recover.cpp|bool erased = run.len >= shortest;|bool erased = run.len > shortest;
levels-erased-not-decided|src/repair/repair_recover.cpp|if (in.level_cap >= 1 && st.phase == EntryPhase::FailedBlocks &&|if (false && st.phase == EntryPhase::FailedBlocks &&
levels-erased-offset-in-codeword|src/repair/repair_recover.cpp|st.stats->erased_at = static_cast<int64_t>(b.cw_offset + run.at);|st.stats->erased_at = static_cast<int64_t>(run.at);
levels-lost-count-unbounded|src/archive/archive_salvage.cpp|if (missing > room) return; // the count itself was damaged|
levels-lost-any-stretch-named|src/archive/archive_salvage.cpp|if (holders == 1 && holder->kind == SalvageKind::Skipped)|if (holder != nullptr && holder->kind == SalvageKind::Skipped)
levels-lost-cut-entry-unseen|src/archive/archive_salvage.cpp|cut = cut \|\| step.data_present < step.entry.stored_size;|
levels-lost-header-count-ignored|src/archive/archive_salvage.cpp|header_count = get_le32(head + ARCHIVE_OFF_ENTRY_COUNT);|
rebuild-partial-holes-not-skipped|src/platform/output_tree.cpp|                output_file_skip(file, end - begin) != 0)|                false)
dups-writer-replaces-a-taken-name|src/platform/output_tree.cpp|    if (tree.taken.count(key) != 0) {|    if (false) {
dups-directory-ignores-a-taken-name|src/platform/output_tree.cpp|    if (tree.taken.count(key) != 0) return OUTPUT_DUPLICATE;|
dups-kept-file-takes-no-name|src/platform/output_tree.cpp|if ((outcome == OUTPUT_WRITTEN \|\| outcome == OUTPUT_KEPT) && !how.only_new)|if ((outcome == OUTPUT_WRITTEN) && !how.only_new)
dups-failed-file-takes-its-name|src/platform/output_tree.cpp|if ((outcome == OUTPUT_WRITTEN \|\| outcome == OUTPUT_KEPT) && !how.only_new)|if ((outcome != OUTPUT_DUPLICATE) && !how.only_new)
dups-dot-component-is-a-name|src/platform/output_tree.cpp|        if (part == ".") continue;\n|
dups-extract-duplicate-status-2|src/ops/extract.cpp|printable(entry.path).c_str());\n            return EXIT_CORRUPT;|printable(entry.path).c_str());\n            return EXIT_IO;
dups-extract-duplicate-directory-made-again|src/ops/extract.cpp|            if (error < 0) {|            if (false) {
dups-stdout-writes-duplicates|src/ops/extract.cpp|if (output_name_claim(tree_, entry.path)) return true;|if (output_name_claim(tree_, entry.path) \|\| true) return true;
dups-repair-duplicate-status-2|src/repair/repair_driver.cpp|        print_error(OUTPUT_DUPLICATE_LINE, program_name(), printable(relative).c_str());\n        return EXIT_CORRUPT;|        print_error(OUTPUT_DUPLICATE_LINE, program_name(), printable(relative).c_str());\n        return EXIT_IO;
dups-repair-duplicate-directory-unreported|src/repair/repair_driver.cpp|    if (made == OUTPUT_DUPLICATE) {\n        print_error(OUTPUT_DUPLICATE_LINE, program_name(), printable(entry.path).c_str());\n        return EXIT_CORRUPT;|    if (made == OUTPUT_DUPLICATE) {\n        return EXIT_OK;
dups-partial-duplicate-is-a-write-failure|src/repair/repair_driver.cpp|if (written == OUTPUT_DUPLICATE \|\| error == EEXIST) {|if (error == EEXIST) {
dups-append-keeps-file-beside-directory|src/ops/append.cpp|                first_entry_.emplace(output_name_key(index_.entries[i].path), i);|                first_entry_.emplace(index_.entries[i].path, i);
dups-append-directory-over-file-dropped|src/ops/append.cpp|if (item.is_dir && found != first_entry_.end() && index_.entries[found->second].is_dir)|if (item.is_dir && found != first_entry_.end())
dups-cut-entry-beyond-memory-unnamed|src/repair/repair_driver.cpp|        if (cut) note_truncated();\n|
partial-header-any-version|src/payload/compress.cpp|        data[4] != 1)|        data[4] > 2)
partial-dictionary-below-4k|src/payload/compress.cpp|return size >= (uint64_t{1} << 12) && |return size >= (uint64_t{1} << 11) && 
partial-gap-counts-one|src/repair/repair_partial.cpp|gap.count = gap.exact ? count : count + 1;|gap.count = 1;
partial-slack-to-every-gap|src/repair/repair_partial.cpp|    if (slack == 0 \|\| open == 1) {|    if (true) {
partial-offsets-are-indices|src/repair/repair_partial.cpp|const uint64_t offset = slice == 0 ? p.index : p.index * slice;|const uint64_t offset = p.index;
prefix-never-kept|src/repair/repair_partial.cpp|decoder.feed(blob + at, stop - at) == 0|decoder.feed(blob + at, 0) == 0
prefix-fed-past-lost-codeword|src/repair/repair_partial.cpp|    const uint64_t stop = intact_end(lost, at, end);\n    if (stop - at < LZIP_HEADER_SIZE|    const uint64_t stop = std::max(intact_end(lost, at, end), end);\n    if (stop - at < LZIP_HEADER_SIZE
prefix-not-capped-at-slice|src/repair/repair_partial.cpp|const uint64_t room = slice == 0 ? size - offset : std::min(slice, size - offset);|const uint64_t room = size - offset;
prefix-no-fallback-to-order|src/repair/repair_partial.cpp|        if (part.prefix.length > room) return false;|        if (part.prefix.length > room) part.prefix.length = room;
prefix-chain-ignored|src/repair/repair_partial.cpp|if (!gap.end_placed \|\| chain.size() > gap.end_index) return true;|if (true) return true;
prefix-open-gap-start-unplaced|src/repair/repair_partial.cpp|        pieces[i].placed = true;\n        if (!known[i]) break;|        if (!known[i]) break;\n        pieces[i].placed = true;
prefix-chain-index-off-by-one|src/repair/repair_partial.cpp|uint64_t index = gap.end_index - chain.size();|uint64_t index = gap.end_index - chain.size() + 1;
prefix-in-order-chain-dropped|src/repair/repair_partial.cpp|            add(m.begin, m.begin + m.size, offset, m.data_size);|            add(m.begin, m.begin + m.size, offset, 0);
partial-no-search-after-damage|src/repair/repair_partial.cpp|            if (sound_member_at(blob, len, lost, q, limit, member)) {|            if (q == 0 && sound_member_at(blob, len, lost, q, limit, member)) {
partial-changed-member-from-cache|src/payload/entry.cpp|if (r.begin < m.begin + m.size && r.end > m.begin) return true;|if (r.begin < m.begin + m.size && r.end > m.begin) return false;
decide-rate-not-taken-low|src/repair/repair_recover.cpp|const double low = seen - 5 * std::sqrt(seen);|const double low = seen;
decide-no-least-evidence|src/repair/repair_recover.cpp|if (errors.corrected_bits < BEYOND_MIN_CORRECTED \|\| errors.decoded_bits == 0 \|\| bits == 0)|if (errors.decoded_bits == 0 \|\| bits == 0)
decide-l2-not-after-l1|src/repair/repair_recover.cpp|std::exp(poisson_log(lambda, t + 2)) / more_than_t1) * anchor_hit|std::exp(poisson_log(lambda, t + 2)) / more_than_t) * anchor_hit
decide-anchors-ignored|src/repair/repair_recover.cpp|const double anchor_hit = std::min(1.0, (t + 2) * anchors / static_cast<double>(bits));|const double anchor_hit = 1.0 + 0 * anchors;
decide-chase2-not-skipped|src/repair/repair_recover.cpp|} else if (st.no_chase2.empty() \|\| st.no_chase2[suspect] == 0) {|} else {
decide-never-beyond|src/repair/repair_recover.cpp|if (chances.l1 + (1 - chances.l1) * chances.l2 >= BEYOND_CHANCE) continue;|continue;
decide-decoded-bits-lost|src/repair/repair_recover.cpp|st.stats->decoded_bits += 8 * b.cw_size;|st.stats->decoded_bits += 0;
decide-streamed-bits-lost|src/repair/repair_recover.cpp|stats.decoded_bits = codewords > 0 ? 8 * stored_len : 0;|stats.decoded_bits = 0 * stored_len;
decide-second-pass-without-rate|src/repair/repair_driver.cpp|run.archive_errors = &survey.errors;|run.archive_errors = nullptr;
decide-first-pass-searches|src/repair/repair_driver.cpp|.search = run.survey == nullptr,|.search = true,
decide-resume-after-the-entry|src/repair/repair_driver.cpp|survey.resume = job.step;|survey.resume = job.step + 1;
decide-deferred-entries-finished|src/repair/repair_driver.cpp|        if (survey.deferred()) return;\n|
decide-deferred-lines-printed|src/repair/repair_driver.cpp|if (surveying_only(run)) continue; // printed by the second pass|if (false) continue;
decide-notes-lost|src/repair/repair_driver.cpp|    print_notes(job.notes);\n|
solid-plan-full-group-split|src/ops/solid.cpp|if (open == SIZE_MAX \|\| item.size > settings.group_bytes - filled \|\||if (open == SIZE_MAX \|\| item.size >= settings.group_bytes - filled \|\|
solid-plan-takes-group-sized-files|src/ops/solid.cpp|item.size < settings.group_bytes &&|item.size <= settings.group_bytes &&
solid-plan-takes-links|src/ops/solid.cpp|!item.is_dir && item.link == 0 &&|!item.is_dir &&
solid-plan-one-entry-per-group|src/ops/solid.cpp|count += unit.members.empty() ? 1 : 2;|count += unit.members.size() > 1 ? 2 : 1;
solid-index-reserved-path-accepted|src/archive/archive_group.cpp|if (!entry_path_valid(e) \|\| group_path_reserved(e.path)) return refuse();|if (!entry_path_valid(e)) return refuse();
solid-index-leftover-accepted|src/archive/archive_group.cpp|if (at != n \|\| offset != index.data_size) return refuse();|if (offset != index.data_size) return refuse();
solid-data-digest-not-matched|src/archive/archive_group.cpp|std::memcmp(data.content_sha256, index.data_sha256, 32) == 0 &&|true &&
solid-member-digest-not-checked|src/archive/archive_group.cpp|intact[k] = std::memcmp(digest, m.entry.content_sha256, SHA256_DIGEST_SIZE) == 0 ? 1 : 0;|intact[k] = 1;
solid-extract-writes-unselected-members|src/ops/extract.cpp|if (!done.members_selected[k]) continue;|
solid-extract-streams-group-data|src/ops/extract.cpp|entry_link_kind(*held_) == 0 && !held_group_ &&|entry_link_kind(*held_) == 0 &&
solid-views-members-unfiltered|src/ops/views.cpp|                if (!selected(shown)) continue;|                if (false) continue;
solid-repair-streams-group-data|src/repair/repair_driver.cpp|           entry_group_kind(entry) == 0 &&\n|
solid2-prefix-never-tried|src/ops/extract.cpp|    if (end < index.data_size) {|    if (false) {
solid2-prefix-lost-codeword-taken|src/payload/entry.cpp|        if (bch_decode_codeword_with(cw, d + np, d, *ctx, data.data(), &corrected) != 0) return;|        (void)bch_decode_codeword_with(cw, d + np, d, *ctx, data.data(), &corrected);
solid2-prefix-stored-takes-all|src/payload/entry.cpp|            const uint64_t take = std::min(n, want - out.content.length);|            const uint64_t take = n;
solid2-fallback-prefix-dropped|src/ops/extract.cpp|    out.result.content = std::move(prefix.content);\n    out.result.corrected_bits = prefix.corrected_bits;|    out.result.corrected_bits = prefix.corrected_bits;
solid2-data-unnamed|src/ops/extract.cpp|if (done.decoded != 0 && !lost) report_unrecoverable|if (done.decoded != 0 && !lost && false) report_unrecoverable
solid2-repair-member-at-data-level|src/repair/repair_driver.cpp|at_l0[k] && stats.recovered_level > 0 ? standard : stats;|at_l0[k] && stats.recovered_level > 9 ? standard : stats;
solid2-repair-recovered-group-not-salvaged|src/repair/repair_driver.cpp|(result != 0 \|\| job.stats.recovered_level > 0);|(result != 0);
solid2-repair-failed-group-not-salvaged|src/repair/repair_driver.cpp|        if ((result != 0 && run.partial) \|\| group_data)|        if ((result != 0 && run.partial) \|\| (group_data && result == 0))
solid2-entry-member-unreached|src/repair/repair_driver.cpp|    if (kind == ENTRY_FLAG_GROUP_INDEX) return true;|    if (kind == ENTRY_FLAG_GROUP_INDEX) return false;
solid2-entry-writes-every-member|src/repair/repair_driver.cpp|        if (!job.member_path.empty() && member.entry.path != job.member_path) continue;\n|
solid-append-member-kept|src/ops/append.cpp|            group.keep[member->second.second] = 0;\n|
solid-append-group-number-reused|src/ops/append.cpp|group.index.number + 1);|group.index.number);
solid-regroup-keeps-all|src/ops/solid.cpp|if (!keep[k]) continue;|if (keep.empty()) continue;
solid-size-bound-off-by-one|src/cli/options.cpp|if (value > SOLID_MAX_GROUP_BYTES) return false;|if (value > SOLID_MAX_GROUP_BYTES + 1) return false;
extract-test-writes-files|src/ops/extract.cpp|if (mode == ReadMode::Test) return ContentTarget::None;|if (false) return ContentTarget::None;
extract-stdout-into-tree|src/ops/extract.cpp|return out_dir == "-" ? ContentTarget::Stdout : ContentTarget::Tree;|return ContentTarget::Tree;
extract-record-tested-by-d|src/ops/extract.cpp|if (mode_ == ReadMode::Test && walk_ && settings_.nselectors == 0 &&|if (walk_ && settings_.nselectors == 0 &&
extract-damaged-stream-not-decoded-whole|src/ops/extract.cpp|            EntryOutcome done = decode_input(input);\n            finish(done);\n            return;|            return;
extract-streamed-entry-not-matched|src/ops/extract.cpp|                                  settings_.stream_min_bytes)) {\n                ++matched_;|                                  settings_.stream_min_bytes)) {
extract-link-target-to-stdout|src/ops/extract.cpp|if (target_ == ContentTarget::Stdout && link == 0) {|if (target_ == ContentTarget::Stdout) {
extract-rebuild-new-file-without-umask|src/repair/repair_heal.cpp|policy.apply_umask = !exists;|policy.apply_umask = false;
extract-rebuild-existing-bits-dropped|src/repair/repair_heal.cpp|.stored_bits = exists ? existing_bits : 0666u,|.stored_bits = 0666u,
extract-rebuild-link-replaced|src/repair/repair_heal.cpp|    if (path_follow_links(path, target) != 0) return -1;|    target = path;
extract-unique-stops-at-a-taken-name|src/platform/fs.cpp|        if (rc != -1 \|\| errno != EEXIST) return rc;|        return rc;
extract-unique-one-name-short|src/platform/fs.cpp|attempt < UNIQUE_NAME_ATTEMPTS;|attempt + 1 < UNIQUE_NAME_ATTEMPTS;
bounded-large-entry-held-whole|src/repair/repair_driver.cpp|if (run.archive != nullptr && !run.partial) {|if (false) {
bounded-patch-shifted|src/repair/repair_recover.cpp|patch.offset = b.cw_offset;|patch.offset = b.cw_offset + 1;
bounded-failed-block-left-out-of-trial|src/repair/repair_recover.cpp|if (data == nullptr && !b.decoded) data = block_codeword(in, st, b);|
bounded-trial-crc-unchanged|src/repair/repair_recover.cpp|crc ^= block_crc16_change(in, st, *blocks[i], cands[i], same);|(void)block_crc16_change(in, st, *blocks[i], cands[i], same);
bounded-base-crc-of-received-bytes|src/repair/repair_recover.cpp|crc = crc16_update(crc, target, b.data_len);|crc = crc16_update(crc, cw, b.data_len);
bounded-recount-skips-decoded-blocks|src/repair/repair_recover.cpp|bits += b.corrected;|bits += 0;
bounded-streamed-size-not-judged|src/repair/repair_recover.cpp|return content.total == entry.content_limit ? 0 : 1;|return 0;
bounded-patch-not-laid-over|src/repair/repair_recover.cpp|        if (from < to)\n            std::memcpy(|        if (false)\n            std::memcpy(
bounded-group-parity-misplaced|src/recovery/recovery_record.cpp|const uint64_t q = j * S + s0;|const uint64_t q = j * S + s0 / G;
bounded-locate-offset-of-piece-lost|src/recovery/recovery_record.cpp|const uint64_t at = lo + static_cast<uint64_t>(h - piece);|const uint64_t at = static_cast<uint64_t>(h - piece);
bounded-record-never-found-in-file|src/repair/repair_heal.cpp|if (recovery_locate_in_file(archive.get(), size, 0, true, layout) != 0) {|if (true) {
repmem-record-at-wrong-offset|src/repair/repair_heal.cpp|output_file_write_at(file, D + offset, data, n)|output_file_write_at(file, offset, data, n)
repmem-found-record-not-padded|src/repair/repair_heal.cpp|        if (held < n) {|        if (false) {
repmem-record-always-fresh|src/repair/repair_heal.cpp|    if (!fresh) return emit_found_record(|    if (false) return emit_found_record(
repmem-second-walk-counts-from-0|src/repair/repair_driver.cpp|store(at - run.progress_from, std::memory_order_relaxed)|store(at, std::memory_order_relaxed)
repmem-second-walk-not-restarted|src/repair/repair_driver.cpp|    progress_restart(run.progress, "searching", step_end(walk.steps.back()) - run.progress_from);|
repmem-edge-run-total-ignored|src/repair/repair_recover.cpp|erased = e.inside >= erased_edge_min(in.code->t) && e.total >= shortest;|erased = e.inside >= erased_edge_min(in.code->t);
repmem-edge-run-inside-ignored|src/repair/repair_recover.cpp|erased = e.inside >= erased_edge_min(in.code->t) && e.total >= shortest;|erased = e.total >= shortest;
repmem-edge-run-not-in-stream|src/repair/repair_recover.cpp|        if (in.stream == nullptr \|\| in.stream[at_end ? pos : pos - 1] != e.byte) break;|        break;
repmem-archive-after-unread|src/repair/repair_driver.cpp|        to_recover.after = archive_run_at(*run.archive, job.data_offset + entry.stored_size, true);|
review-append-replaces-group-entry|src/ops/append.cpp|            if (index_.entries[i].group == 0)\n                first_entry_.emplace|            first_entry_.emplace
review-partial-file-takes-its-name|src/platform/output_tree.cpp|    if ((outcome == OUTPUT_WRITTEN \|\| outcome == OUTPUT_KEPT) && !how.only_new)|    if (outcome == OUTPUT_WRITTEN \|\| outcome == OUTPUT_KEPT)
review-walk-skips-symbolic-links|src/archive/archive_format.cpp|ENTRY_FLAG_PATH_CHECK \| ENTRY_FLAG_SYMLINK \||ENTRY_FLAG_PATH_CHECK \|
review-walk-skips-groups|src/archive/archive_format.cpp|ENTRY_FLAG_HARDLINK \| ENTRY_FLAG_GROUP_INDEX \|\n                                               ENTRY_FLAG_GROUP_DATA,|ENTRY_FLAG_HARDLINK,
review-walk-two-kinds-accepted|src/archive/archive_salvage.cpp|    if ((kind & (kind - 1)) != 0) return false;|
review-walk-directory-of-a-kind-accepted|src/archive/archive_salvage.cpp|        return kind == 0 && dir_path|        return dir_path
review-group-data-path-damaged-refused|src/archive/archive_group.cpp|           (data.path == group_entry_path(index.number, true) \|\| !entry_path_check_ok(data));|           data.path == group_entry_path(index.number, true);
split-views-lone-index-status-0|src/ops/views.cpp|        status_ = EXIT_CORRUPT;\n        pending_.reset();\n    }|        pending_.reset();\n    }
split-views-member-code-not-carried|src/ops/views.cpp|                shown.flags = static_cast<uint8_t>(shown.flags \| (entry.flags & ENTRY_FLAG_BCH));\n|
split-views-cut-group-data-walked-on|src/ops/views.cpp|        pending_.reset();\n        if (step.data_present < entry.stored_size) stop_ = CORRUPT_HEADER;|        pending_.reset();
split-create-file-output-unchecked|src/ops/create.cpp|    if (target.to_stdout) return 0;|    if (!target.to_stdout) return 0;
split-create-record-skipped|src/ops/create.cpp|        if (settings_.recovery == 0) return 0;|        if (true) return 0;
split-create-existing-not-locked|src/ops/create.cpp|if (path_stat(output_.c_str(), existing) != 0 \|\| !existing.is_regular) return 0;|if (path_stat(output_.c_str(), existing) != 0 \|\| existing.is_regular) return 0;
split-stream-change-unseen|src/ops/create.cpp|    if (write.changed_while_read(streamed)) report_changed|    if (false) report_changed
split-stream-offset-not-rewound|src/ops/create.cpp|            offset_ = 0;\n|
split-append-new-groups-not-carried|src/ops/append.cpp|settings_.write.stream, new_groups_) != 0)|settings_.write.stream, settings_.write.solid) != 0)
split-append-failed-append-not-undone|src/ops/append.cpp|        restore_archive(locked_.get(), end_marker_offset_, old_count_);|        (void)&restore_archive;
split-append-group-copied-whole|src/ops/append.cpp|            if (group.touched) regroup[group.entry] = &group;|            if (false) regroup[group.entry] = &group;
split-append-record-dropped|src/ops/append.cpp|        if (recovery_ == 0) recovery_ = existing_recovery_hundredths(archive_, protected_size_);\n|
split-append-rewrite-record-not-written|src/ops/append.cpp|        if (recovery_ != 0 &&\n            write_recovery_record_here|        if (false &&\n            write_recovery_record_here
split-append-changed-status-0|src/ops/append.cpp|return skipped_ > 0 \|\| changed_ > 0 ? EXIT_IO : EXIT_OK;|return skipped_ > 0 ? EXIT_IO : EXIT_OK;
asserts-bch-encode-chunk-past-k|src/bch/bch_encode.cpp|        const uint64_t d = L - pos < k ? L - pos : k;|        const uint64_t d = L - pos <= k ? L - pos : k + 1;
asserts-bch-decode-chunk-past-k|src/bch/bch_decode.cpp|        const uint64_t d = L - done < k ? L - done : k;|        const uint64_t d = L - done <= k ? L - done : k + 1;
asserts-sha-updated-before-begun|src/payload/checksum.cpp|    Sha256Context ctx;\n    sha256_init(ctx);|    Sha256Context ctx;
asserts-queue-takes-newest|src/runtime/work_pool.h|        std::unique_ptr<Slot> slot = std::move(pending_.front());\n        pending_.pop_front();|        std::unique_ptr<Slot> slot = std::move(pending_.back());\n        pending_.pop_back();
asserts-writer-content-before-begin|src/platform/output_tree.cpp|    if (output_file_begin(tree, file) != 0 \|\| write_content(file, how) != 0 \|\||    if (write_content(file, how) != 0 \|\| output_file_begin(tree, file) != 0 \|\|
asserts-record-parity-index-past-end|src/recovery/recovery_record.cpp|    for (uint64_t q = 0; q < l.parity_blocks; ++q) {\n        const uint64_t off = parity_file_offset(l, q);|    for (uint64_t q = 0; q <= l.parity_blocks; ++q) {\n        const uint64_t off = parity_file_offset(l, q);
asserts-heal-rebuilt-row-shifted|src/recovery/recovery_record.cpp|        const uint64_t i = s + r.lost[e] * l.stripes;|        const uint64_t i = s + (r.lost[e] + 1) * l.stripes;
asserts-lzlib-output-kept-from-before|src/payload/compress.cpp|int decompress_buffer(const uint8_t* data, uint64_t len, ByteBuffer& out, uint64_t max_output) {\n    byte_buffer_free(out);|int decompress_buffer(const uint8_t* data, uint64_t len, ByteBuffer& out, uint64_t max_output) {
asserts-heal-equal-parity-refused|src/recovery/recovery_record.cpp|    if (bad == 0 \|\| bad > r.sound_parity.size()) return false;|    if (bad == 0 \|\| bad >= r.sound_parity.size()) return false;
asserts-heal-unknown-always-lost|src/recovery/recovery_record.cpp|    const bool with_unknown = bad + unknown <= r.sound_parity.size();|    const bool with_unknown = true;
asserts-heal-fixed-parity-unused|src/recovery/recovery_record.cpp|            r.sources[p] = const_cast<uint8_t*>(fixed != damage.fixed_parity.end()|            r.sources[p] = const_cast<uint8_t*>(fixed == damage.fixed_parity.begin() && false
asserts-locator-fixed-degree-shifted|src/bch/bch_locator.cpp|(result = splits_run<N + 2>(sigma, L, sq, m, a), true)|(result = splits_run<N + 3>(sigma, L, sq, m, a), true)
asserts-fields-mode-from-mtime|src/archive/archive_format.cpp|    e.mode = get_le32(bytes + at.mode);|    e.mode = get_le32(bytes + at.mtime);
asserts-legacy-sizes-swapped|src/legacy/legacy_format.cpp|    LEGACY_ENTRY_OFF_STORED_SIZE, LEGACY_ENTRY_OFF_BLOB_SIZE, LEGACY_ENTRY_OFF_SHA256,|    LEGACY_ENTRY_OFF_BLOB_SIZE, LEGACY_ENTRY_OFF_STORED_SIZE, LEGACY_ENTRY_OFF_SHA256,
asserts-legacy-reserved-not-written|src/legacy/legacy_format.cpp|    header[LEGACY_ENTRY_OFF_RESERVED] = legacy.reserved;\n|
asserts-common-stored-size-from-blob|src/archive/archive_format.cpp|    put_le64(bytes + at.stored_size, e.stored_size);|    put_le64(bytes + at.stored_size, e.blob_size);
asserts-header-tail-crc-short|src/archive/archive_format.cpp|    put_le32(bytes + crc_covered, crc32(bytes, crc_covered));|    put_le32(bytes + crc_covered, crc32(bytes, crc_covered - 1));
asserts-layers-bottom-unordered|scripts/check-layers.sh|  echo "$seen $(below "$1")"|  echo "$seen $bottom"
asserts-layers-links-unchecked|scripts/check-layers.sh|    case "$allowed" in *" $to "*) ;; *) echo "CMakeLists.txt links|    case "$allowed" in *) ;; *" $to "*) echo "CMakeLists.txt links
sinks-front-always-ready|src/runtime/work_pool.h|        return pending_.front()->done;|        return true;
sinks-cut-member-loses-a-byte|src/payload/entry_stream.cpp|            std::vector<uint8_t> rest(member_.begin() + static_cast<std::ptrdiff_t>(at),|            std::vector<uint8_t> rest(member_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
sinks-last-gathered-piece-lost|src/payload/entry_stream.cpp|        flush_gathered();\n        return true;|        return true;
sinks-stdout-stream-writes-nothing|src/ops/extract.cpp|        if (write_errno == 0 && file_write(stdout, data, n) != n)|        if (write_errno != 0 && file_write(stdout, data, n) != n)
sinks-streamed-file-gets-no-content|src/ops/extract.cpp|            sink = [&file](const uint8_t* data, uint64_t n) { output_file_sink(file, data, n); };|            sink = [](const uint8_t*, uint64_t) {};
sinks-repair-stream-no-content|src/repair/repair_driver.cpp|        [&file](const uint8_t* data, uint64_t n) { output_file_sink(file, data, n); },|        [](const uint8_t*, uint64_t) {},
EOF

# Split on unescaped '|'; "\|" stands for a literal bar and "\n" for a newline in the texts.
apply_fault() { # name -> 0 when every replacement applied
    python3 - "$1" "$scratch/src" <<'PY'
import sys, re
name, root = sys.argv[1], sys.argv[2]
faults = open(root + "/.faults").read().splitlines()
ok = True
for line in faults:
    parts = [p.replace("\\|", "|").replace("\\n", "\n")
             for p in re.split(r"(?<!\\)\|", line)]
    if len(parts) != 4 or parts[0] != name:
        continue
    path = root + "/" + parts[1]
    text = open(path).read()
    if parts[2] not in text:
        print("stale: %s: text not found in %s" % (name, parts[1]))
        ok = False
        continue
    open(path, "w").write(text.replace(parts[2], parts[3]))
    print(parts[1], file=open(root + "/.touched", "a"))
sys.exit(0 if ok else 1)
PY
}

echo "scratch copy in $scratch"
mkdir -p "$scratch/src"
(cd "$repo" && git ls-files -z | xargs -0 cp --parents -t "$scratch/src")
printf '%s\n' "$FAULTS" >"$scratch/src/.faults"
cp -a "$scratch/src" "$scratch/clean"
cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/build" -j "$jobs" >/dev/null
echo "baseline:"
if ! ctest --test-dir "$scratch/build" -j "$jobs" --label-exclude long >"$scratch/base.log" 2>&1; then
    grep -E '\*\*\*|Failed' "$scratch/base.log" || true
    echo "the unmodified tree fails its suite; no fault can be judged"
    exit 1
fi
echo "  suite green"

names=$(printf '%s\n' "$FAULTS" | cut -d'|' -f1 | awk '!seen[$0]++')
survived=()
for name in $names; do
    [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
    rm -f "$scratch/src/.touched"
    if apply_fault "$name"; then
        if ! cmake --build "$scratch/build" -j "$jobs" >"$scratch/build.log" 2>&1; then
            echo "  $name: DOES NOT BUILD (fix the fault's text)"
        elif ctest --test-dir "$scratch/build" -j "$jobs" --label-exclude long \
            >"$scratch/run.log" 2>&1; then
            echo "  $name: SURVIVED (no test failed)"
            survived+=("$name")
        else
            failing=$(grep -E '\*\*\*(Failed|Exception|Timeout)' "$scratch/run.log" |
                sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/')
            count=$(printf '%s\n' "$failing" | grep -c . || true)
            echo "  $name: caught by $count test(s), e.g. $(printf '%s\n' "$failing" | head -3 | paste -sd' ' -)"
        fi
    else
        echo "  $name: STALE (not applied)"
    fi
    # Put the touched files back, newer than their objects so that they are rebuilt.
    if [[ -f "$scratch/src/.touched" ]]; then
        sort -u "$scratch/src/.touched" | while read -r f; do
            cp "$scratch/clean/$f" "$scratch/src/$f"
            touch "$scratch/src/$f"
        done
    fi
done

echo
if ((${#survived[@]} == 0)); then
    echo "every fault was caught"
else
    echo "not caught: ${survived[*]}"
fi
