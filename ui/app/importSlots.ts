// Where the import dialog and the export flows of the import and export part mount in
// the session sidebar, which owns the selection they work on.

export { ImportDialog as ImportDialogSlot } from '../import/ImportDialog';

export { ExportFlows as ExportFlowsSlot } from '../import/ExportFlows';
export type { ExportFlowsHandle } from '../import/ExportFlows';
