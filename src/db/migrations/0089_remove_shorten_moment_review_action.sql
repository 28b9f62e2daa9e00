-- remove shorten moment review action
-- "shorten" is folded into "maybe"; its inner range has no meaning without it.
UPDATE video_moment_review_spans
SET action = 'maybe', inner_start_time = NULL, inner_end_time = NULL, updated_at = CURRENT_TIMESTAMP
WHERE action = 'shorten';
