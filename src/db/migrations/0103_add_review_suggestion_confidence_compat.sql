-- add review suggestion confidence compat
ALTER TABLE review_suggestions ADD COLUMN suggestion_confidence REAL;
UPDATE review_suggestions SET suggestion_confidence = confidence
WHERE suggestion_confidence IS NULL AND confidence IS NOT NULL;
-- Writers may set either name; the triggers keep both equal. The update triggers only
-- write when the other column differs, so they never retrigger each other.
CREATE TRIGGER IF NOT EXISTS review_suggestions_fill_compat_confidence_after_insert
AFTER INSERT ON review_suggestions
WHEN NEW.suggestion_confidence IS NULL AND NEW.confidence IS NOT NULL
BEGIN
    UPDATE review_suggestions SET suggestion_confidence = NEW.confidence WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS review_suggestions_fill_primary_confidence_after_insert
AFTER INSERT ON review_suggestions
WHEN NEW.confidence IS NULL AND NEW.suggestion_confidence IS NOT NULL
BEGIN
    UPDATE review_suggestions SET confidence = NEW.suggestion_confidence WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS review_suggestions_sync_compat_confidence_after_update
AFTER UPDATE OF confidence ON review_suggestions
WHEN NEW.confidence IS NOT OLD.confidence
BEGIN
    UPDATE review_suggestions SET suggestion_confidence = NEW.confidence
    WHERE id = NEW.id AND suggestion_confidence IS NOT NEW.confidence;
END;
CREATE TRIGGER IF NOT EXISTS review_suggestions_sync_primary_confidence_after_update
AFTER UPDATE OF suggestion_confidence ON review_suggestions
WHEN NEW.suggestion_confidence IS NOT OLD.suggestion_confidence
BEGIN
    UPDATE review_suggestions SET confidence = NEW.suggestion_confidence
    WHERE id = NEW.id AND confidence IS NOT NEW.suggestion_confidence;
END;
