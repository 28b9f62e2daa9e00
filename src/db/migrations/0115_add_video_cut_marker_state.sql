-- add video cut marker state
ALTER TABLE videos ADD COLUMN cut_marker_state_json TEXT;
