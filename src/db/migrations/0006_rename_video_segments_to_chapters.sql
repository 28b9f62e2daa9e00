-- rename video segments to chapters
ALTER TABLE video_segments RENAME TO chapters;
