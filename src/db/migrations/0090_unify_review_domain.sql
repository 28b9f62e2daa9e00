-- unify review domain
CREATE TABLE IF NOT EXISTS review_targets (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('transcript_segment', 'shot_segment')),
    source_id TEXT NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    title TEXT,
    body TEXT,
    thumb_path TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (end_time > start_time)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_review_targets_kind_source ON review_targets(kind, source_id);
CREATE INDEX IF NOT EXISTS idx_review_targets_video_time ON review_targets(video_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_review_targets_video_kind ON review_targets(video_id, kind, start_time);
CREATE TABLE IF NOT EXISTS review_decisions (
    target_id TEXT PRIMARY KEY REFERENCES review_targets(id) ON DELETE CASCADE,
    decision TEXT NOT NULL CHECK (decision IN ('keep', 'maybe', 'remove', 'unreviewed')),
    note TEXT,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_review_decisions_decision_updated ON review_decisions(decision, updated_at DESC);
-- Version 92 widens the kinds and actions; here only what the quiet-span import produces.
CREATE TABLE IF NOT EXISTS review_suggestions (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    target_id TEXT REFERENCES review_targets(id) ON DELETE SET NULL,
    kind TEXT NOT NULL CHECK (kind IN ('quiet')),
    action TEXT NOT NULL CHECK (action IN ('remove')),
    confidence REAL,
    reason TEXT,
    fingerprint TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_review_suggestions_video_fingerprint ON review_suggestions(video_id, fingerprint) WHERE fingerprint IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_review_suggestions_video_kind ON review_suggestions(video_id, kind, updated_at DESC);
CREATE TABLE IF NOT EXISTS review_events (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL REFERENCES review_targets(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    from_decision TEXT,
    to_decision TEXT,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_review_events_target_created ON review_events(target_id, created_at DESC);
-- 1. One target per transcript segment. Segments whose end is not after their start fail
--    the target's CHECK and are skipped (OR IGNORE) rather than aborting the upgrade.
INSERT OR IGNORE INTO review_targets (
    id, video_id, kind, source_id, start_time, end_time, title, body, thumb_path, created_at, updated_at)
SELECT 'tr:' || t.id, t.video_id, 'transcript_segment', t.id, t.start_time, t.end_time,
       COALESCE(NULLIF(trim(t.speaker), ''), 'Transcript'), t.text, NULL,
       COALESCE(t.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       COALESCE(t.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
FROM transcriptions t;
-- 2. One target per scene (shot).
INSERT OR IGNORE INTO review_targets (
    id, video_id, kind, source_id, start_time, end_time, title, body, thumb_path, created_at, updated_at)
SELECT 'sh:' || s.id, s.video_id, 'shot_segment', s.id, s.start_time, s.end_time,
       COALESCE(NULLIF(trim(s.title), ''), 'Shot'),
       COALESCE(NULLIF(trim(s.summary), ''), NULLIF(trim(s.vision_description), ''), ''),
       s.thumbnail_path,
       COALESCE(s.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       COALESCE(s.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
FROM scenes s;
-- 3. Transcript decisions from reviewed manual spans: strongest action first
--    (remove > keep > maybe), then the most recently touched span, then the greatest id.
INSERT OR IGNORE INTO review_decisions (target_id, decision, note, updated_at, updated_by)
SELECT target_id, action, NULLIF(trim(reason), ''),
       COALESCE(updated_at, created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       'migration:moment_review'
FROM (
    SELECT t.id AS target_id, s.action, s.reason, s.updated_at, s.created_at,
           ROW_NUMBER() OVER (
               PARTITION BY t.id
               ORDER BY CASE s.action WHEN 'remove' THEN 3 WHEN 'keep' THEN 2 ELSE 1 END DESC,
                        COALESCE(s.updated_at, s.created_at) DESC,
                        s.id DESC) AS rn
    FROM review_targets t
    JOIN video_moment_review_spans s
      ON s.video_id = t.video_id AND s.start_time < t.end_time AND s.end_time > t.start_time
    WHERE t.kind = 'transcript_segment'
      AND s.source = 'manual'
      AND s.review_state = 'reviewed'
      AND s.action IN ('keep', 'maybe', 'remove'))
WHERE rn = 1;
-- 4. Shot decisions from the latest per-user review item of the scene.
INSERT OR IGNORE INTO review_decisions (target_id, decision, note, updated_at, updated_by)
SELECT target_id,
       CASE status
           WHEN 'approved' THEN 'keep'
           WHEN 'deferred' THEN 'maybe'
           WHEN 'needs_edit' THEN 'maybe'
           WHEN 'rejected' THEN 'remove'
           ELSE 'unreviewed'
       END,
       NULLIF(trim(note), ''),
       COALESCE(updated_at, created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       'migration:solo_review'
FROM (
    SELECT t.id AS target_id, i.status, i.note, i.updated_at, i.created_at,
           ROW_NUMBER() OVER (
               PARTITION BY t.id
               ORDER BY COALESCE(i.updated_at, i.created_at) DESC, i.id DESC) AS rn
    FROM review_targets t
    JOIN solo_review_items i ON i.target_kind = 'scene' AND i.target_id = t.source_id
    WHERE t.kind = 'shot_segment')
WHERE rn = 1;
-- 5. Suggested quiet spans that were not dismissed become removal suggestions, attached
--    to the earliest-starting target of the video that they overlap.
INSERT OR IGNORE INTO review_suggestions (
    id, video_id, target_id, kind, action, confidence, reason, fingerprint, created_at, updated_at)
SELECT 'legacy-quiet:' || s.id, s.video_id,
       (SELECT t.id FROM review_targets t
        WHERE t.video_id = s.video_id AND t.start_time < s.end_time AND t.end_time > s.start_time
        ORDER BY t.start_time, t.id
        LIMIT 1),
       'quiet', 'remove', s.confidence, s.reason, s.fingerprint,
       COALESCE(s.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       COALESCE(s.updated_at, s.created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
FROM video_moment_review_spans s
WHERE s.source = 'suggested' AND s.span_type = 'quiet' AND s.review_state <> 'dismissed';
-- 6. Each migrated decision starts its target's history.
INSERT OR IGNORE INTO review_events (id, target_id, event_type, from_decision, to_decision, note, created_at)
SELECT 'migration:' || target_id, target_id, 'migrated', NULL, decision, note, updated_at
FROM review_decisions;
