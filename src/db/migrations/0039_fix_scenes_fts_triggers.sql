-- fix scenes fts triggers
DROP TRIGGER IF EXISTS scenes_ai_fts;

DROP TRIGGER IF EXISTS scenes_au_fts;

DROP TRIGGER IF EXISTS scenes_ad_fts;

CREATE TRIGGER IF NOT EXISTS scenes_ai_fts AFTER INSERT ON scenes BEGIN
  INSERT INTO scenes_fts (rowid, video_id, start_time, vision_description, summary)
  VALUES (new.rowid, new.video_id, new.start_time, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_au_fts AFTER UPDATE ON scenes BEGIN
  DELETE FROM scenes_fts WHERE rowid = old.rowid;
  INSERT INTO scenes_fts (rowid, video_id, start_time, vision_description, summary)
  VALUES (new.rowid, new.video_id, new.start_time, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_ad_fts AFTER DELETE ON scenes BEGIN
  DELETE FROM scenes_fts WHERE rowid = old.rowid;
END;
