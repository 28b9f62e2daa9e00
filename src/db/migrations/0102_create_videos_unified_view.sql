-- create videos unified view
-- SELECT * is expanded when the view is read, so columns added to videos later show up.
CREATE VIEW IF NOT EXISTS videos_unified AS SELECT * FROM videos;
