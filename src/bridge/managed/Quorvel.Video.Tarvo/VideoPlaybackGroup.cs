using System;
using System.Collections.Generic;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Plays the stream controllers of connected streams in step through one native
    // multi-stream player. Every Start and Step gets a number of its own, and the
    // native completion names it, so each host completion receives its own
    // operation's result exactly once, also when a newer operation supersedes it.
    // Completions and PlaybackStateChanged run on the reactor thread under its lock.
    public class VideoPlaybackGroup : IVideoPlaybackGroup
    {
        private readonly SharedPtr<PlaybackGroup> nativeGroup = new SharedPtr<PlaybackGroup>();
        private readonly PlaybackGroupNativeMethods.Completion completionEntry;
        private readonly DelegateAdapter stateAdapter;
        // The host's completions by operation number; used under the reactor lock only.
        private readonly Dictionary<ulong, Action<bool>> completions = new Dictionary<ulong, Action<bool>>();
        private ulong nextOperation = 1;
        private TarvoContext context;

        public VideoPlaybackGroup(ITarvoContext context)
        {
            ((TarvoContext)context).CheckAlive();
            this.context = (TarvoContext)context;
            completionEntry = OnOperationComplete;
            stateAdapter = new DelegateAdapter(OnPlaybackStateChanged);
            using (this.context.LockReactor())
            using (var nativeContext = this.context.getNativeContext())
            {
                IntPtr message;
                var status = PlaybackGroupNativeMethods.tarvo_playback_group_create(nativeContext.Cell, completionEntry, IntPtr.Zero, nativeGroup.Cell, out message);
                NativeCall.Untranslated(status, message);
                status = PlaybackGroupNativeMethods.tarvo_playback_group_set_state_handler(nativeGroup.Cell, stateAdapter.getNativeDelegate().get(), out message);
                NativeCall.Untranslated(status, message);
            }
        }

        ~VideoPlaybackGroup()
        {
            Dispose(false);
        }

        public event EventHandler PlaybackStateChanged;

        public bool Paused
        {
            get { return ReadStatus().Paused != 0; }
            set { SetPaused(value); }
        }

        public double Speed
        {
            get { return ReadStatus().Speed; }
            set
            {
                Arguments.Speed(value, "value");
                using (Lock())
                {
                    IntPtr message;
                    NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_set_speed(nativeGroup.Cell, value, out message), message);
                }
                GC.KeepAlive(this);
            }
        }

        public bool Started
        {
            get { return State == PlaybackState.Started; }
        }

        public bool IsLive
        {
            get { return ReadStatus().Live != 0; }
        }

        // The player has no time before its first start: it reports the largest one.
        public DateTime? PlaybackTime
        {
            get
            {
                var time = ReadStatus().PlaybackTime;
                return time == Conversions.MaxTime ? null : Conversions.fromNative(time);
            }
        }

        public PlaybackState State
        {
            get { return (PlaybackState)ReadStatus().State; }
        }

        public void Add(IStreamController streamController)
        {
            var controller = Member(streamController);
            controller.Disconnected += OnStreamControllerDisconnected;
            try
            {
                using (Lock())
                using (var native = controller.getNative())
                {
                    IntPtr message;
                    NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_add(nativeGroup.Cell, native.Cell, out message), message);
                }
            }
            catch (Exception)
            {
                controller.Disconnected -= OnStreamControllerDisconnected;
                throw;
            }
            GC.KeepAlive(this);
        }

        public void SetIndexStreamController(IStreamController streamController)
        {
            using (Lock())
            using (var native = streamController != null ? Member(streamController).getNative() : new SharedPtr<GenericStreamController>())
            {
                IntPtr message;
                NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_set_index(nativeGroup.Cell, native.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void StartLive()
        {
            using (Lock())
            {
                IntPtr message;
                NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_start_live(nativeGroup.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void Start(Action<bool> completion, DateTime startTime, bool skipToNext)
        {
            var time = Conversions.toNative(startTime);
            Begin(completion, operation =>
            {
                IntPtr message;
                var status = PlaybackGroupNativeMethods.tarvo_playback_group_start(nativeGroup.Cell, operation, time, skipToNext ? 1 : 0, out message);
                return Tuple.Create(status, message);
            });
        }

        public void Step(Action<bool> completion, Direction direction)
        {
            Begin(completion, operation =>
            {
                IntPtr message;
                var status = PlaybackGroupNativeMethods.tarvo_playback_group_step(nativeGroup.Cell, operation, (int)direction, out message);
                return Tuple.Create(status, message);
            });
        }

        public void SetPaused(bool paused)
        {
            using (Lock())
            {
                IntPtr message;
                NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_set_paused(nativeGroup.Cell, paused ? 1 : 0, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void Reset()
        {
            using (Lock())
            {
                IntPtr message;
                NativeCall.Untranslated(PlaybackGroupNativeMethods.tarvo_playback_group_reset(nativeGroup.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        protected virtual void Dispose(bool disposing)
        {
            try
            {
                Release();
            }
            catch (Exception) when (!disposing)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        // The player goes under the reactor lock, and with it every completion and
        // state change it could still deliver; only then do the entry points go.
        private void Release()
        {
            if (context != null)
            {
                using (var reactor = context.getReactor())
                using (new ScopedReactorLock(reactor))
                {
                    nativeGroup.reset();
                    completions.Clear();
                }
                context = null;
            }
            stateAdapter.reset();
            GC.KeepAlive(completionEntry);
        }

        // Stores the completion under a fresh number before the native call, so that a
        // result delivered at once still finds it; a refused call forgets it.
        private void Begin(Action<bool> completion, Func<ulong, Tuple<int, IntPtr>> call)
        {
            using (Lock())
            {
                var operation = nextOperation++;
                if (completion != null)
                {
                    completions[operation] = completion;
                }
                var result = call(operation);
                if (result.Item1 != NativeMethods.Ok)
                {
                    completions.Remove(operation);
                }
                NativeCall.Translated(result.Item1, result.Item2);
            }
            GC.KeepAlive(this);
        }

        private PlaybackGroupNativeMethods.Status ReadStatus()
        {
            PlaybackGroupNativeMethods.Status status;
            using (Lock())
            {
                IntPtr message;
                NativeCall.Untranslated(PlaybackGroupNativeMethods.tarvo_playback_group_get_status(nativeGroup.Cell, out status, out message), message);
            }
            GC.KeepAlive(this);
            return status;
        }

        private ScopedReactorLock Lock()
        {
            Disposal.Check(context == null, this);
            context.CheckAlive();
            return context.LockReactor();
        }

        private static RyxStreamController Member(IStreamController streamController)
        {
            var controller = streamController as RyxStreamController;
            if (controller == null)
            {
                throw new ArgumentException("Not a stream controller of this engine", "streamController");
            }
            return controller;
        }

        // On the reactor thread under its lock.
        private void OnOperationComplete(IntPtr user, ulong operation, int success)
        {
            try
            {
                Action<bool> completion;
                if (completions.TryGetValue(operation, out completion))
                {
                    completions.Remove(operation);
                    completion(success != 0);
                }
            }
            catch (Exception e)
            {
                Logging.ReportCallbackFailure(e);
            }
        }

        private void OnPlaybackStateChanged()
        {
            var handler = PlaybackStateChanged;
            if (handler != null)
            {
                handler(this, EventArgs.Empty);
            }
        }

        // On the thread that releases the controller; a failure here must not stop
        // that release, so it is swallowed.
        private void OnStreamControllerDisconnected(object sender, EventArgs args)
        {
            try
            {
                var controller = (RyxStreamController)sender;
                controller.Disconnected -= OnStreamControllerDisconnected;
                var owner = context;
                if (owner == null)
                {
                    return;
                }
                using (owner.LockReactor())
                using (var native = controller.getNative())
                {
                    IntPtr message;
                    NativeCall.Translated(PlaybackGroupNativeMethods.tarvo_playback_group_remove(nativeGroup.Cell, native.Cell, out message), message);
                }
            }
            catch (Exception)
            {
            }
        }
    }
}
